#pragma once
// Turns the tasks' execution times into alarms, queues the meters of every due task and serves
// them one at a time, script by script, over the single meter link.
#include "alarm_timer.h"
#include "exchange_status_controller.h"
#include "meter_guard.h"
#include "meter_queue.h"
#include "records.h"
#include "relay_status_controller.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

class QTimer;

class MetersManager : public QObject {
    Q_OBJECT
public:
    explicit MetersManager(ExchangeStatusController& controller, const QString& name = QString(),
                           QObject* parent = nullptr);

    void start();
    const std::vector<DeviceDescription>& get_meters() const;
    const std::vector<MeterExchangeTask>& get_meters_tasks() const;
    std::vector<MeterExchangeStatus> get_relay_statuses() const;
    const RelayStatusController& relay_status_view() const { return relay_status_view_; }
    void set_manager_name(const QString& name);
    QString get_manager_name() const;
    AlarmTimer& get_alarm_timer();
    // No meter queue running or waiting.
    bool is_idle() const;

signals:
    void connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy);
    void disconnect_from_meter(const DeviceDescription& meter);
    void execute_script(const MeterExchangeScript& script);
    void status_execute_task_changed(const MeterExchangeStatus& script_status);

public slots:
    void set_meters(std::vector<DeviceDescription> m);
    void set_meter_policies(std::vector<MeterAccessPolicy> mp);
    void set_meter_tasks(std::vector<MeterExchangeTask> tsks);
    void start_meters_requests();
    void start_task_requests();
    void on_meters_state_changed(DLMSControllerStates state);
    void on_client_busy_changed(bool is_busy);
    void add_script_force(const MeterExchangeScript& meter_script);
    void script_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script, bool is_successful);
    void on_no_meter_exchange(const DeviceDescription& lost_meter);
    void alarm_occured(QDate date_alarm, QTime tm_alarm);
    // The meter link's answer time-out; sizes the guard time of each meter.
    void set_wait_meter_timeout(uint16_t timeout_sec);
    // Ends the current meter as no_answer when its guard time has run out.
    void check_meter_guard();

private slots:
    void connect_front_meter();

private:
    enum class Step { Idle, ConnectPending, WaitingConnection, WaitingScript };
    // For the metrics: when the current meter queue began, and whether a meter session is open.
    std::chrono::steady_clock::time_point round_started_;
    bool session_open_ = false;

    void add_task_to_queue_requests_by_date(const QDate& date, const QTime& time);
    void detach_queued_tasks();
    const MeterExchangeTask& task_of(const MeterQueueEntry& entry) const;
    void begin_front_meter();
    void schedule_front_meter();
    void count_connection_attempt(const MeterQueueEntry& entry);
    void run_front_script();
    void finish_current_meter(Status_execute_task status);
    void call_next_meter_task();
    void call_next_meter_in_task();
    void call_next_script();
    void disconnect_from_current_meter_by_task();
    void clear_queue_current_scripts();
    void set_exchange_status(Status_execute_task status);
    void set_flag_current_script_done_success(bool is_successful);
    void reset_flag_current_script_done_success();
    Status_execute_task status_done_or_partially_completed() const;

    std::vector<DeviceDescription> meters_;
    std::vector<MeterAccessPolicy> policies_;
    std::vector<MeterExchangeTask> tasks_;
    std::unordered_map<std::string, std::size_t> meter_by_id_;  // first device of each meter_id
    std::unordered_map<std::string, std::size_t> policy_by_id_; // first policy of each meter_id
    std::deque<MeterQueue> request_queue_;
    MeterQueue current_meter_queue_;
    std::deque<MeterExchangeScript> script_queue_;
    AlarmTimer alarm_timer_;
    ExchangeStatusController& status_store_;
    RelayStatusController relay_status_view_;
    QString name_;
    bool client_busy_ = false;
    bool success_ = true;
    Step step_ = Step::Idle;
    uint16_t answer_timeout_sec_ = 3;
    MeterGuard guard_;
    QTimer* guard_timer_;
};
