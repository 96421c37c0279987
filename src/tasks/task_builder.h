#pragma once
// Builds the standard task set (profiles, event logs, clock) for every gray-list meter and hands
// meters, policies and tasks to the polling engine; reloads remotely set tasks from their file.
#include "clock.h"
#include "gray_entry_digest.h"
#include "gray_meter_list_settings.h"
#include "meter_task_target.h"
#include "schedule_file_controller.h"

#include <QObject>

#include <map>
#include <set>

class TaskBuilder : public QObject {
    Q_OBJECT
public:
    TaskBuilder(GrayMeterListSettings& gray_list, IMeterTaskTarget& spodes_controller,
                ScheduleFileController& schedule_file, QObject* parent = nullptr,
                const Clock& clock = system_clock());

    using Scripts = std::vector<MeterExchangeScript>;
    Scripts configure_clock_script() const;
    Scripts configure_relay_control(bool enable) const;
    Scripts configure_enable_relay() const;
    Scripts configure_disable_relay() const;
    Scripts configure_profile(const std::string& obis) const;
    Scripts configure_profile_month_scripts() const;
    Scripts configure_profile_day_scripts() const;
    Scripts configure_profile_hour_scripts() const;
    Scripts configure_log_event_U_scripts() const;
    Scripts configure_log_event_I_scripts() const;
    Scripts configure_log_event_Rele_scripts() const;
    Scripts configure_log_event_Prog_scripts() const;
    Scripts configure_log_event_Ext_scripts() const;
    Scripts configure_log_event_Com_scripts() const;
    Scripts configure_log_event_Access_scripts() const;
    Scripts configure_log_event_Diagnos_scripts() const;
    Scripts configure_log_event_Tg_pow_scripts() const;
    Scripts configure_log_event_Quality_scripts() const;
    Scripts configure_event_log_scripts() const;

    // When the object `obis` is read by the standard tasks; empty for any other object.
    std::vector<ExecutionTimeDate> get_execution_times(const std::string& obis, uint16_t task_id = 0) const;

    // Append one hand-made task to `tasks`; for trials on a bench, nothing in the service calls them.
    void test_enable_relay(std::vector<MeterExchangeTask>& tasks, const std::string& meter_id,
                           uint16_t task_id) const;
    void test_disable_relay(std::vector<MeterExchangeTask>& tasks, const std::string& meter_id,
                            uint16_t task_id) const;
    void test_change_high_password(std::vector<MeterExchangeTask>& tasks, const std::string& meter_id,
                                   const std::string& new_password) const;

public slots:
    void build_tasks();
    void load_tasks_from_file();
    void load_meters_from_file();
    void on_gray_list_changed();
    void set_period_requests(const std::string& meter_number, const std::string& obis, uint32_t period_sec);

private:
    // The five standard tasks' scripts and times, made once and shared by every meter's tasks.
    struct StandardSet {
        SharedList<MeterExchangeScript> scripts[5];
        SharedList<ExecutionTimeDate> times[5];
    };
    StandardSet standard_set() const;
    void append_meter(const GrayListParameters& meter, uint16_t task_id, const StandardSet& set,
                      std::vector<DeviceDescription>& meters, std::vector<MeterAccessPolicy>& policies,
                      std::vector<MeterExchangeTask>& tasks) const;
    uint16_t take_task_id();
    // Hands the engine only the meters that differ from what the tasks in force were built from.
    void apply_gray_list_changes();

    GrayMeterListSettings& gray_list_;
    IMeterTaskTarget& spodes_controller_;
    ScheduleFileController& schedule_file_;
    const Clock& clock_;
    // What the standard tasks in force were built from (a digest of each meter's entry, not a
    // copy: a fleet's gray list is tens of megabytes) and each meter's task id; empty while tasks
    // from the task file are in force (a gray-list change then rebuilds the whole set).
    struct Built {
        GrayEntryDigest digest;
        uint16_t task_id;
    };
    bool standard_tasks_in_force_ = false;
    std::map<uint32_t, Built> built_;
    std::set<uint16_t> free_task_ids_;
    uint32_t next_task_id_ = 0;
};
