#pragma once
// Turns the tasks' execution times into alarms and queues the meters of every due task on their
// lines (see line.h). It is a scheduler only: it runs up to `max_sessions` lines at once, served
// fairly, and hands each line its next meter; the lines do the talking.
#include "alarm_timer.h"
#include "exchange_status_controller.h"
#include "line.h"
#include "meter_queue.h"
#include "records.h"
#include "relay_status_controller.h"
#include "retry_plan.h"
#include "retry_settings.h"
#include "round_figures.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QTime>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class QTimer;

class MetersManager : public QObject {
    Q_OBJECT
public:
    static constexpr int default_max_sessions = 32;

    explicit MetersManager(ExchangeStatusController& controller, const QString& name = QString(),
                           QObject* parent = nullptr);
    ~MetersManager() override;

    void start();
    // A copy of the meters in force.
    std::vector<DeviceDescription> get_meters() const;
    const std::vector<MeterExchangeTask>& get_meters_tasks() const;
    std::vector<MeterExchangeStatus> get_relay_statuses() const;
    const RelayStatusController& relay_status_view() const { return relay_status_view_; }
    void set_manager_name(const QString& name);
    QString get_manager_name() const;
    AlarmTimer& get_alarm_timer();
    // No meter being served or waiting.
    bool is_idle() const;
    // Lines that may be in session at once; 1 serves the meters one by one in queue order.
    void set_max_sessions(int sessions);
    // When a meter task that ended no_answer or partially completed is polled again.
    void set_retry_settings(const RetrySettings& settings);
    int max_sessions() const { return max_sessions_; }
    PollingStatus status() const;
    // Every line, for wiring; lines are created by set_meters (line_added) and live until a later
    // set_meters leaves them without meters and work.
    std::vector<Line*> lines() const;
    Line* line_of(const std::string& meter_id) const;

signals:
    // A new line exists: connect it to a meter link (or have it bound per session).
    void line_added(Line* line);
    // The line starts serving a meter / has finished it and needs no link until its next one.
    void line_engaged(Line* line);
    void line_released(Line* line);
    void status_execute_task_changed(const MeterExchangeStatus& script_status);
    // The last meter of a round is done.
    void round_finished(const RoundFigures& figures);
    // `task` is due (its alarm's date, invalid for a daily alarm, and time; local), for every meter it
    // names, queued or not.
    void task_due(const MeterExchangeTask& task, const QDate& date, const QTime& time);

public slots:
    void set_meters(std::vector<DeviceDescription> m);
    void set_meter_policies(std::vector<MeterAccessPolicy> mp);
    void set_meter_tasks(std::vector<MeterExchangeTask> tsks);
    // A change of a few meters that leaves every other meter, task, alarm and queue entry alone
    // (see IMeterTaskTarget::replace_meters).
    void replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> meters,
                        std::vector<MeterAccessPolicy> policies, std::vector<MeterExchangeTask> tasks);
    void start_meters_requests();
    // A follow-up script of the meter in progress: with one line in session it goes there.
    void add_script_force(const MeterExchangeScript& meter_script);
    void alarm_occured(QDate date_alarm, QTime tm_alarm);
    // The meter link's answer time-out; sizes the guard time of each meter.
    void set_wait_meter_timeout(uint16_t timeout_sec);
    // Ends every meter whose guard time has run out as no_answer.
    void check_meter_guard();
    // A profile or event read of the meter in session was held back because the outbox is full.
    void note_held_read(const std::string& meter_id);
    // The outbox is full (true) or has room again (false): then every meter task whose reads were
    // held back is polled again at once instead of waiting for its next round.
    void set_reads_held(bool held);
    // The clock correction of the meter in session waits for a verdict on the controller's clock.
    void note_clock_wait(const std::string& meter_id);
    // The verdict came: that meter's clock is read again (only the clock reads of its task).
    void read_clock_again(const std::string& meter_id);
    // A meter that calls in has a connection again: its tasks that found it down since they were
    // last due are polled now.
    void meter_called_in(const std::string& meter_id);
    // Starts the retries whose pause has ended, when no meter of a due task waits for a session.
    void check_retries();

private slots:
    void dispatch();

private:
    // Per meter_id: its first device and first policy record, and its line (held while it has a
    // device). One index for all three: a fleet has tens of thousands of meters.
    struct MeterSlot {
        static constexpr uint32_t none = UINT32_MAX;
        uint32_t device = none;
        uint32_t policy = none;
        Line* line = nullptr;
    };

    void on_meter_finished(Line* line, const MeterQueueEntry& entry, Status_execute_task status);
    Line* ensure_line(const std::string& key);
    // The slot of a meter that has both a device and a policy record, or null.
    const MeterSlot* pollable_slot(const std::string& meter_id) const;
    // Points every slot's `field` at the first record of its meter_id; drops the slots left with
    // no record at all.
    template <typename Record>
    void index_records(const std::vector<std::shared_ptr<const Record>>& records, uint32_t MeterSlot::*field);
    // Gives every meter with a device record and no line yet the line of its endpoint.
    void assign_lines();
    void remove_unused_lines();
    void drop_removed_meters();
    // Drops the waiting entries of `line` for which `drop` holds: they are reported not polled.
    template <typename Pred>
    void drop_waiting_on(Line* line, Pred drop);
    void count_alarms_of(const MeterExchangeTask& task, bool add);
    void erase_records_of(const std::unordered_set<std::string>& meter_ids);
    void add_task_to_queue_requests_by_date(const QDate& date, const QTime& time);
    void begin_round_if_idle();
    void enqueue(const MeterQueueEntry& entry);
    bool poll_held_again(const MeterQueueEntry& held);
    void note_missed_call(const MeterQueueEntry& entry);
    void forget_held(const Line* line);
    void read_clock_again_after(const std::string& meter_id);
    void plan_retry(const MeterQueueEntry& entry, Status_execute_task status, bool period_over);
    // Keeps where a broken try stopped, for the task's next try (a retry or its next due time).
    void note_resume_point(const MeterQueueEntry& entry, Status_execute_task status);
    void forget_resume_points(const std::function<bool(const std::string& meter_id)>& of_meter);
    bool queue_due_retries();
    bool retry_startable() const;
    void make_ready(Line* line);
    void post_dispatch();
    void finish_round();
    // One task of a meter. Its tasks may share their id (the standard set does), so the key tells
    // them apart: each one waits, is held, is owed to a meter that calls in and is retried on its own.
    static std::string task_key(const std::string& meter_id, const MeterExchangeTask& task);
    static std::string task_tag(const MeterExchangeTask& task);  // the key without its meter

    // Each meter's records, held once and shared with its queue entries.
    std::vector<std::shared_ptr<const DeviceDescription>> meter_records_;
    std::vector<std::shared_ptr<const MeterAccessPolicy>> policy_records_;
    std::vector<MeterExchangeTask> tasks_;
    std::unordered_map<std::string, MeterSlot> meters_by_id_; // see MeterSlot
    // How many tasks use each alarm: the alarm goes when the last of them does.
    std::map<AlarmKey, std::size_t> alarm_uses_;
    // Keyed by the line's own key, held once.
    std::unordered_map<std::string_view, std::unique_ptr<Line>> lines_;
    // Lines with waiting meters and no session, in the order they get one.
    std::set<std::pair<uint64_t, Line*>> ready_;
    std::unordered_map<Line*, uint64_t> ready_key_;
    std::unordered_set<Line*> in_session_;
    // Meter tasks (task_key) waiting or in progress: an overrunning round does not queue them again.
    std::unordered_set<std::string> pending_;
    // Meter tasks whose reads were held back for a full outbox, polled again when it has room.
    std::unordered_map<std::string, MeterQueueEntry> held_;
    bool reads_held_ = false;
    // Meter tasks whose clock correction waits, and meters to read again once their run ends.
    std::unordered_map<std::string, MeterQueueEntry> clock_waits_;
    std::unordered_set<std::string> clock_again_;
    // Tasks of meters that call in which found the connection down, until they are due again.
    std::unordered_map<std::string, MeterQueueEntry> missed_calls_;
    // Failed meter tasks to poll again, and meters of due tasks queued but not yet in session
    // (retries wait until there are none).
    RetrySettings retry_settings_;
    RetryPlan retries_;
    // Per task_key: the script that the task's next try starts with, for the tries that broke off.
    std::unordered_map<std::string, uint16_t> resume_at_;
    uint64_t waiting_first_tries_ = 0;
    // Meter tasks in progress (or waiting) when they were due again: their period is over, so a
    // failure gets no retry.
    std::unordered_set<std::string> period_over_;
    uint64_t retries_run_ = 0;
    uint64_t retries_done_ = 0;
    uint64_t next_sequence_ = 0;
    uint64_t next_turn_ = 0;
    uint64_t overrun_skipped_ = 0;
    AlarmTimer alarm_timer_;
    ExchangeStatusController& status_store_;
    RelayStatusController relay_status_view_;
    QString name_;
    int max_sessions_ = default_max_sessions;
    uint16_t answer_timeout_sec_ = 3;
    bool dispatch_posted_ = false;
    bool round_running_ = false;
    qint64 round_started_ms_ = 0;
    RoundFigures round_;
    RoundFigures last_round_;
    QTimer* guard_timer_;
    QTimer* retry_timer_;
};
