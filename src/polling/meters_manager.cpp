// Serving the queued meters: connection, scripts, outcome, next meter.
#include "meters_manager.h"

#include "polling_metatypes.h"
#include "service_metrics.h"
#include "uspd_helper.h"

#include <QDebug>
#include <QMetaObject>
#include <QTimer>

#include <easylogging++.h>

namespace {
metrics::PollOutcome poll_outcome(Status_execute_task status)
{
    switch (status) {
    case Status_execute_task::done:
        return metrics::PollOutcome::Done;
    case Status_execute_task::partially_completed:
        return metrics::PollOutcome::Partial;
    case Status_execute_task::no_answer:
    case Status_execute_task::device_not_found:
    case Status_execute_task::bad_connection:
        return metrics::PollOutcome::NoAnswer;
    default:
        return metrics::PollOutcome::Failed;
    }
}

constexpr int guard_check_interval_ms = 1000;
} // namespace

MetersManager::MetersManager(ExchangeStatusController& controller, const QString& name, QObject* parent)
    : QObject(parent),
      alarm_timer_(controller.clock()),
      status_store_(controller),
      relay_status_view_(tasks_, controller),
      name_(name),
      guard_(controller.clock()),
      guard_timer_(new QTimer(this))
{
    register_polling_metatypes();
    connect(&alarm_timer_, &AlarmTimer::alarm, this, &MetersManager::alarm_occured, Qt::QueuedConnection);
    connect(&status_store_, &ExchangeStatusController::status_execute_task_changed, this,
            &MetersManager::status_execute_task_changed);
    guard_timer_->setInterval(guard_check_interval_ms);
    connect(guard_timer_, &QTimer::timeout, this, &MetersManager::check_meter_guard);
}

void MetersManager::start()
{
    alarm_timer_.start_alarm_timer();
}

const std::vector<DeviceDescription>& MetersManager::get_meters() const
{
    return meters_;
}

const std::vector<MeterExchangeTask>& MetersManager::get_meters_tasks() const
{
    return tasks_;
}

std::vector<MeterExchangeStatus> MetersManager::get_relay_statuses() const
{
    return relay_status_view_.get_relay_statuses();
}

void MetersManager::set_manager_name(const QString& name)
{
    name_ = name;
}

QString MetersManager::get_manager_name() const
{
    return name_;
}

AlarmTimer& MetersManager::get_alarm_timer()
{
    return alarm_timer_;
}

bool MetersManager::is_idle() const
{
    return current_meter_queue_.empty() && request_queue_.empty();
}

void MetersManager::set_wait_meter_timeout(uint16_t timeout_sec)
{
    answer_timeout_sec_ = timeout_sec == 0 ? 1 : timeout_sec;
}

void MetersManager::start_meters_requests()
{
    if (request_queue_.empty()) {
        CLOG(INFO, "default") << "Empty queue meters. Nothing to request";
        return;
    }
    // The running meter queue starts the waiting ones when it ends.
    if (client_busy_ || !current_meter_queue_.empty()) {
        CLOG(INFO, "default") << "DLMS Client is busy now.";
        return;
    }
    current_meter_queue_ = request_queue_.front();
    round_started_ = std::chrono::steady_clock::now();
    begin_front_meter();
}

void MetersManager::begin_front_meter()
{
    const MeterQueueEntry entry = current_meter_queue_.front();
    reset_flag_current_script_done_success();
    count_connection_attempt(entry);
    guard_.arm(task_of(entry).meter_scripts.size(), answer_timeout_sec_);
    guard_timer_->start();
    step_ = Step::WaitingConnection;
    if (!session_open_)
        metrics::set_sessions_busy_delta(+1);
    session_open_ = true;
    emit connect_to_meter(entry.device, entry.policy);
}

void MetersManager::schedule_front_meter()
{
    // Connecting from the event loop rather than from inside the link's own signal keeps the
    // stack flat when many meters in a row fail at once (refused connections).
    step_ = Step::ConnectPending;
    guard_.disarm();
    QMetaObject::invokeMethod(this, &MetersManager::connect_front_meter, Qt::QueuedConnection);
}

void MetersManager::connect_front_meter()
{
    if (step_ != Step::ConnectPending || current_meter_queue_.empty())
        return;
    begin_front_meter();
}

void MetersManager::count_connection_attempt(const MeterQueueEntry& entry)
{
    std::optional<MeterExchangeStatus> status =
        status_store_.find_exchange_status_by_meter_id_task_id(entry.device.meter_id, task_of(entry).task_id);
    if (!status || !status->begin_execute_task.isValid())
        return;
    if (status->attempts_connection_to_meter < UINT8_MAX)
        ++status->attempts_connection_to_meter;
    status_store_.change_exchange_status(*status);
}

void MetersManager::on_client_busy_changed(bool is_busy)
{
    client_busy_ = is_busy;
    // Work queued while a stray connection held the client starts once it is free.
    if (!is_busy && current_meter_queue_.empty() && !request_queue_.empty())
        start_meters_requests();
}

void MetersManager::on_meters_state_changed(DLMSControllerStates state)
{
    if (state != DLMSControllerStates::ConnectedToMeter && state != DLMSControllerStates::WrongMeterPassword)
        return;
    if (step_ != Step::WaitingConnection || current_meter_queue_.empty()) {
        qDebug().noquote() << "Meter state" << USPD_Helper::DLMSControllerStates_to_str(state)
                           << "ignored: no meter is connecting";
        return;
    }
    if (state == DLMSControllerStates::ConnectedToMeter) {
        start_task_requests();
        return;
    }
    // The link keeps a refused session open; reset it so the client is free for the next meter.
    finish_current_meter(Status_execute_task::access_denied);
}

void MetersManager::start_task_requests()
{
    if (current_meter_queue_.empty())
        return;
    clear_queue_current_scripts();
    const MeterExchangeTask& task = task_of(current_meter_queue_.front());
    script_queue_.insert(script_queue_.end(), task.meter_scripts.begin(), task.meter_scripts.end());
    if (script_queue_.empty()) {
        CLOG(WARNING, "default") << "Task" << task.task_id << "has no scripts. Meter:"
                                 << current_meter_queue_.front().device.meter_id;
        finish_current_meter(status_done_or_partially_completed());
        return;
    }
    run_front_script();
}

void MetersManager::run_front_script()
{
    step_ = Step::WaitingScript;
    // A copy: the receiver may add scripts to the queue before it is done with the argument.
    const MeterExchangeScript script = script_queue_.front();
    emit execute_script(script);
}

void MetersManager::script_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script,
                                bool is_successful)
{
    CLOG(INFO, "default") << "script_done(). Meter:" << meter.meter_id << "OBIS:" << meter_script.obis
                          << "attr index:" << static_cast<unsigned>(meter_script.index)
                          << "is succsessful:" << (is_successful ? 1 : 0);
    if (step_ != Step::WaitingScript || current_meter_queue_.empty()) {
        qDebug() << "script_done() ignored: no script is running";
        return;
    }
    set_flag_current_script_done_success(is_successful);
    call_next_script();
}

void MetersManager::call_next_script()
{
    if (!script_queue_.empty())
        script_queue_.pop_front();
    if (!script_queue_.empty()) {
        run_front_script();
        return;
    }
    finish_current_meter(status_done_or_partially_completed());
}

void MetersManager::finish_current_meter(Status_execute_task status)
{
    // Signals of the link about this meter that arrive from here on are stale.
    step_ = Step::ConnectPending;
    guard_.disarm();
    disconnect_from_current_meter_by_task();
    set_exchange_status(status);
    call_next_meter_in_task();
}

void MetersManager::call_next_meter_in_task()
{
    int task_id = -1;
    if (!current_meter_queue_.empty()) {
        task_id = task_of(current_meter_queue_.front()).task_id;
        current_meter_queue_.pop_front();
        if (!current_meter_queue_.empty()) {
            schedule_front_meter();
            return;
        }
    }
    CLOG(INFO, "default") << "All meters in task_id" << task_id << "done";
    metrics::observe_round_seconds(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - round_started_).count());
    call_next_meter_task();
}

void MetersManager::call_next_meter_task()
{
    if (!request_queue_.empty()) {
        request_queue_.pop_front();
        if (!request_queue_.empty()) {
            current_meter_queue_ = request_queue_.front();
            round_started_ = std::chrono::steady_clock::now();
            schedule_front_meter();
            return;
        }
    }
    CLOG(INFO, "default") << "All meters requested";
    step_ = Step::Idle;
    guard_.disarm();
    guard_timer_->stop();
}

void MetersManager::on_no_meter_exchange(const DeviceDescription& lost_meter)
{
    if (lost_meter.channels.empty())
        CLOG(INFO, "default") << "No exchange with meter" << lost_meter.meter_id;
    else
        CLOG(INFO, "default") << "No exchange with meter" << lost_meter.meter_id << "physical address:"
                              << lost_meter.channels.front().physical_address;
    if (current_meter_queue_.empty() ||
        (step_ != Step::WaitingConnection && step_ != Step::WaitingScript)) {
        qDebug() << "No exchange report ignored: no meter is being served";
        return;
    }
    // The link has reset the connection already.
    step_ = Step::ConnectPending;
    guard_.disarm();
    set_exchange_status(Status_execute_task::no_answer);
    call_next_meter_in_task();
}

void MetersManager::check_meter_guard()
{
    if (current_meter_queue_.empty() || !guard_.expired())
        return;
    const MeterQueueEntry& entry = current_meter_queue_.front();
    CLOG(WARNING, "default") << "Meter" << entry.device.meter_id << "of task_id" << task_of(entry).task_id
                             << "gave no outcome within" << guard_.budget() << "s. Resetting it";
    finish_current_meter(Status_execute_task::no_answer);
}

void MetersManager::add_script_force(const MeterExchangeScript& meter_script)
{
    CLOG(INFO, "default") << "Force adding script: OBIS:" << meter_script.obis
                          << "attr index:" << static_cast<unsigned>(meter_script.index);
    auto after = script_queue_.end();
    for (auto it = script_queue_.rbegin(); it != script_queue_.rend(); ++it) {
        if (it->obis == meter_script.obis) {
            after = it.base();
            break;
        }
    }
    script_queue_.insert(after, meter_script);
    if (step_ == Step::WaitingScript)
        guard_.extend_for_script(answer_timeout_sec_);
}

void MetersManager::disconnect_from_current_meter_by_task()
{
    if (current_meter_queue_.empty())
        return;
    const DeviceDescription meter = current_meter_queue_.front().device;
    emit disconnect_from_meter(meter);
}

void MetersManager::clear_queue_current_scripts()
{
    script_queue_.clear();
}

void MetersManager::set_exchange_status(Status_execute_task status)
{
    // Every served meter ends here, whichever way it went.
    if (session_open_)
        metrics::set_sessions_busy_delta(-1);
    session_open_ = false;
    metrics::count_poll(poll_outcome(status));
    if (current_meter_queue_.empty())
        return;
    const MeterQueueEntry& entry = current_meter_queue_.front();
    status_store_.set_exchange_status(entry.device.meter_id, task_of(entry).task_id, status);
}

void MetersManager::set_flag_current_script_done_success(bool is_successful)
{
    success_ = success_ && is_successful;
}

void MetersManager::reset_flag_current_script_done_success()
{
    success_ = true;
}

Status_execute_task MetersManager::status_done_or_partially_completed() const
{
    return success_ ? Status_execute_task::done : Status_execute_task::partially_completed;
}
