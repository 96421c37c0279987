// Sessions: which line serves its next meter, and the end of a round.
#include "meters_manager.h"

#include "polling_metatypes.h"
#include "service_metrics.h"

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
} // namespace

namespace {
constexpr int guard_check_interval_ms = 1000;
constexpr int retry_check_interval_ms = 1000;
} // namespace

MetersManager::MetersManager(ExchangeStatusController& controller, const QString& name, QObject* parent)
    : QObject(parent),
      alarm_timer_(controller.clock()),
      status_store_(controller),
      relay_status_view_(tasks_, controller),
      name_(name),
      guard_timer_(new QTimer(this)),
      retry_timer_(new QTimer(this))
{
    register_polling_metatypes();
    connect(&alarm_timer_, &AlarmTimer::alarm, this, &MetersManager::alarm_occured, Qt::QueuedConnection);
    connect(&status_store_, &ExchangeStatusController::status_execute_task_changed, this,
            &MetersManager::status_execute_task_changed);
    guard_timer_->setInterval(guard_check_interval_ms);
    connect(guard_timer_, &QTimer::timeout, this, &MetersManager::check_meter_guard);
    retry_timer_->setInterval(retry_check_interval_ms);
    connect(retry_timer_, &QTimer::timeout, this, &MetersManager::check_retries);
}

MetersManager::~MetersManager()
{
    // Lines report to this object; none may outlive its members.
    for (auto& [key, line] : lines_) {
        (void)key;
        line->set_finished_handler(nullptr);
        line->disconnect(this);
    }
}

void MetersManager::start()
{
    alarm_timer_.start_alarm_timer();
}

std::vector<DeviceDescription> MetersManager::get_meters() const
{
    std::vector<DeviceDescription> meters;
    meters.reserve(meter_records_.size());
    for (const auto& meter : meter_records_)
        meters.push_back(*meter);
    return meters;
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
    return in_session_.empty() && ready_.empty();
}

void MetersManager::set_max_sessions(int sessions)
{
    max_sessions_ = sessions < 1 ? 1 : sessions;
    post_dispatch();
}

PollingStatus MetersManager::status() const
{
    PollingStatus s;
    s.last_round = last_round_;
    s.round_running = round_running_;
    s.sessions_busy = in_session_.size();
    s.max_sessions = static_cast<uint64_t>(max_sessions_);
    for (const auto& [key, line] : lines_) {
        (void)key;
        s.meters_waiting += line->waiting();
    }
    s.lines = lines_.size();
    s.overrun_skipped = overrun_skipped_;
    s.retries_waiting = retries_.size();
    s.retries_run = retries_run_;
    s.retries_done = retries_done_;
    return s;
}

std::vector<Line*> MetersManager::lines() const
{
    std::vector<Line*> all;
    all.reserve(lines_.size());
    for (const auto& [key, line] : lines_) {
        (void)key;
        all.push_back(line.get());
    }
    return all;
}

Line* MetersManager::line_of(const std::string& meter_id) const
{
    const auto it = meters_by_id_.find(meter_id);
    return it == meters_by_id_.end() ? nullptr : it->second.line;
}

const MetersManager::MeterSlot* MetersManager::pollable_slot(const std::string& meter_id) const
{
    const auto it = meters_by_id_.find(meter_id);
    if (it == meters_by_id_.end() || it->second.device == MeterSlot::none || it->second.policy == MeterSlot::none)
        return nullptr;
    return &it->second;
}

void MetersManager::set_wait_meter_timeout(uint16_t timeout_sec)
{
    answer_timeout_sec_ = timeout_sec == 0 ? 1 : timeout_sec;
    for (auto& [key, line] : lines_) {
        (void)key;
        line->set_answer_timeout(answer_timeout_sec_);
    }
}

Line* MetersManager::ensure_line(const std::string& key)
{
    auto it = lines_.find(key);
    if (it != lines_.end())
        return it->second.get();
    auto line = std::make_unique<Line>(key, status_store_);
    line->set_answer_timeout(answer_timeout_sec_);
    line->set_finished_handler(
        [this](Line* done, const MeterQueueEntry& entry, Status_execute_task status) {
            on_meter_finished(done, entry, status);
        });
    Line* raw = line.get();
    lines_.emplace(raw->key(), std::move(line));
    emit line_added(raw);
    return raw;
}

void MetersManager::start_meters_requests()
{
    if (ready_.empty()) {
        if (in_session_.empty())
            CLOG(INFO, "default") << "Empty queue meters. Nothing to request";
        return;
    }
    dispatch();
}

void MetersManager::make_ready(Line* line)
{
    // A line in session is made ready when its meter is done: handing it a session again now
    // would bind a second link to it in the middle of its meter.
    if (ready_key_.count(line) != 0 || line->waiting() == 0 || in_session_.count(line) != 0)
        return;
    // With one session the meters go strictly in queue order, as they always have; with more,
    // a line that has just been served goes behind every line still waiting for its turn.
    const uint64_t key = max_sessions_ == 1 ? line->front_sequence() : next_turn_++;
    ready_.emplace(key, line);
    ready_key_.emplace(line, key);
}

void MetersManager::post_dispatch()
{
    if (dispatch_posted_ || (ready_.empty() && !retry_startable()))
        return;
    dispatch_posted_ = true;
    // From the event loop: a line that fails at once (a refused connection) must not nest the
    // next start inside its own report.
    QMetaObject::invokeMethod(this, &MetersManager::dispatch, Qt::QueuedConnection);
}

void MetersManager::dispatch()
{
    dispatch_posted_ = false;
    do {
        while (static_cast<int>(in_session_.size()) < max_sessions_ && !ready_.empty()) {
            Line* line = ready_.begin()->second;
            ready_.erase(ready_.begin());
            ready_key_.erase(line);
            if (in_session_.insert(line).second)
                metrics::set_sessions_busy_delta(+1);
            if (!guard_timer_->isActive())
                guard_timer_->start();
            emit line_engaged(line);
            forget_held(line);
            if (line->front() != nullptr && line->front()->retry == 0 && waiting_first_tries_ > 0)
                --waiting_first_tries_;
            line->start_next();
        }
        // Sessions left over once every meter of the due tasks has one go to the retries.
    } while (queue_due_retries());
    if (in_session_.empty() && ready_.empty())
        finish_round();
}

void MetersManager::on_meter_finished(Line* line, const MeterQueueEntry& entry, Status_execute_task status)
{
    const std::string key = task_key(entry.device->meter_id, *entry.task);
    pending_.erase(key);
    const bool period_over = period_over_.erase(key) != 0;
    if (!reads_held_) {
        // Held back during this very run, and the outbox has room again already.
        const auto held = held_.find(key);
        if (held != held_.end()) {
            const MeterQueueEntry again = held->second;
            held_.erase(held);
            poll_held_again(again);
        }
    }
    read_clock_again_after(entry.device->meter_id);
    if (status == Status_execute_task::no_answer)
        note_missed_call(entry);
    note_resume_point(entry, status);
    plan_retry(entry, status, period_over);
    if (status == Status_execute_task::done)
        ++round_.meters_done;
    else if (status == Status_execute_task::no_answer)
        ++round_.meters_no_answer;
    else
        ++round_.meters_failed;
    metrics::count_poll(poll_outcome(status));
    if (entry.retry > 0) {
        ++round_.retries;
        ++retries_run_;
        if (status == Status_execute_task::done) {
            ++round_.retries_done;
            ++retries_done_;
        }
        metrics::count_task_retry(poll_outcome(status));
    }
    if (in_session_.erase(line) != 0)
        metrics::set_sessions_busy_delta(-1);
    emit line_released(line);
    make_ready(line);
    if (in_session_.empty() && ready_.empty() && !retry_startable()) {
        finish_round();
        return;
    }
    post_dispatch();
}

void MetersManager::finish_round()
{
    guard_timer_->stop();
    if (!round_running_)
        return;
    round_running_ = false;
    round_.seconds = static_cast<double>(status_store_.clock().monotonic_ms() - round_started_ms_) / 1000.0;
    round_.finished_at = status_store_.clock().now();
    last_round_ = round_;
    metrics::observe_round_seconds(round_.seconds);
    CLOG(INFO, "default") << "All meters requested. Meters done:" << round_.meters_done
                          << "failed:" << round_.meters_failed << "no answer:" << round_.meters_no_answer
                          << "seconds:" << QString::number(round_.seconds, 'f', 1).toStdString()
                          << "sessions:" << max_sessions_ << "retries:" << round_.retries
                          << "retries done:" << round_.retries_done;
    emit round_finished(last_round_);
}

void MetersManager::check_meter_guard()
{
    // A copy: a line that gives up may be handed its next meter before this loop is done.
    const std::vector<Line*> serving(in_session_.begin(), in_session_.end());
    for (Line* line : serving) {
        if (in_session_.count(line) != 0)
            line->check_guard();
    }
}

void MetersManager::add_script_force(const MeterExchangeScript& meter_script)
{
    if (in_session_.size() == 1) {
        (*in_session_.begin())->add_script_force(meter_script);
        return;
    }
    CLOG(WARNING, "default") << "Forced script without its meter's line dropped. OBIS:" << meter_script.obis
                             << "attr index:" << static_cast<unsigned>(meter_script.index);
}

