// Retries within the period: a meter task that ended no_answer or partially completed is polled
// again after a pause, a bounded number of times, until its task is due again. Retries take only
// the sessions that the meters of due tasks leave free, and a line that is free at that moment.
#include "meters_manager.h"

#include "debug_lines.h"

#include <QDebug>
#include <QTimer>

#include <easylogging++.h>

namespace {
constexpr qint64 kMsPerMinute = 60 * 1000;

bool calls_in(const DeviceDescription& meter)
{
    return !meter.channels.empty()
           && meter.channels.front().connection_type == static_cast<uint8_t>(ConnectionTypeMeter::TCP_INBOUND);
}
} // namespace

std::string MetersManager::task_tag(const MeterExchangeTask& task)
{
    // The task's times and scripts tell it from the other tasks of its id.
    std::string tag(1, '\x1f');
    tag += std::to_string(task.task_id);
    tag.push_back('\x1e');
    tag += std::to_string(task.execution_date_times.size());
    if (!task.execution_date_times.empty()) {
        const ExecutionTimeDate& first = task.execution_date_times.front();
        tag += '@' + first.date.toString(Qt::ISODate).toStdString() + 'T'
               + first.time.toString(QStringLiteral("hh:mm:ss")).toStdString();
    }
    tag += '#' + std::to_string(task.meter_scripts.size());
    if (!task.meter_scripts.empty())
        tag += ' ' + task.meter_scripts.front().obis;
    return tag;
}

std::string MetersManager::task_key(const std::string& meter_id, const MeterExchangeTask& task)
{
    return meter_id + task_tag(task);
}

void MetersManager::set_retry_settings(const RetrySettings& settings)
{
    retry_settings_ = settings;
}

void MetersManager::plan_retry(const MeterQueueEntry& entry, Status_execute_task status, bool period_over)
{
    if (period_over)
        return;
    if (status != Status_execute_task::no_answer && status != Status_execute_task::partially_completed)
        return;
    const std::string key = task_key(entry.device->meter_id, *entry.task);
    // Queued again already (its reads were held back for a full outbox and it has room now).
    if (pending_.count(key) != 0)
        return;
    // The outbox gate polls it again as soon as there is room; a meter that calls in is polled
    // when it calls.
    if (held_.count(key) != 0)
        return;
    if (status == Status_execute_task::no_answer && calls_in(*entry.device))
        return;
    const std::vector<int>& pauses = retry_settings_.pauses_for(retry_kind_of(*entry.task));
    if (entry.retry >= pauses.size()) {
        if (entry.retry > 0)
            qCDebug(debug_lines).noquote() << "No more retries of task_id" << entry.task->task_id << "for meter"
                                           << QString::fromStdString(entry.device->meter_id);
        return;
    }
    MeterQueueEntry again = entry;
    again.retry = static_cast<uint8_t>(entry.retry + 1);
    const qint64 due = status_store_.clock().monotonic_ms() + pauses[entry.retry] * kMsPerMinute;
    retries_.schedule(key, std::move(again), due);
    if (!retry_timer_->isActive())
        retry_timer_->start();
}

void MetersManager::note_resume_point(const MeterQueueEntry& entry, Status_execute_task status)
{
    if (status == Status_execute_task::access_denied)
        return;
    if (entry.resume_at != 0)
        resume_at_[task_key(entry.device->meter_id, *entry.task)] = entry.resume_at;
    else if (!resume_at_.empty())
        resume_at_.erase(task_key(entry.device->meter_id, *entry.task));
}

void MetersManager::forget_resume_points(const std::function<bool(const std::string& meter_id)>& of_meter)
{
    for (auto it = resume_at_.begin(); it != resume_at_.end();) {
        const std::string& key = it->first;
        if (of_meter(key.substr(0, key.find('\x1f'))))
            it = resume_at_.erase(it);
        else
            ++it;
    }
}

bool MetersManager::retry_startable() const
{
    return !retries_.empty() && !reads_held_ && waiting_first_tries_ == 0
           && retries_.any_due(status_store_.clock().monotonic_ms());
}

bool MetersManager::queue_due_retries()
{
    if (!retry_startable() || static_cast<int>(in_session_.size()) >= max_sessions_)
        return false;
    std::size_t free_sessions = static_cast<std::size_t>(max_sessions_) - in_session_.size();
    uint64_t queued = 0;
    for (const std::string& key : retries_.due_keys(status_store_.clock().monotonic_ms())) {
        if (free_sessions == 0)
            break;
        MeterQueueEntry again = *retries_.find(key);
        const std::string id = again.device->meter_id;
        const MeterSlot* slot = pollable_slot(id);
        Line* line = slot == nullptr ? nullptr : slot->line;
        if (line == nullptr) {
            retries_.cancel(key); // left the gray list meanwhile
            continue;
        }
        // Its line serves another meter (or this one, for another task): the retry waits for it.
        if (in_session_.count(line) != 0 || line->waiting() != 0 || pending_.count(key) != 0)
            continue;
        retries_.cancel(key);
        pending_.insert(key);
        begin_round_if_idle();
        round_running_ = true;
        // Today's records of the meter; the task as it was queued, like any queued entry.
        again.device = meter_records_[slot->device];
        again.policy = policy_records_[slot->policy];
        qCDebug(debug_lines).noquote() << "Retry" << static_cast<unsigned>(again.retry) << "of task_id"
                                       << again.task->task_id << "for meter" << QString::fromStdString(id);
        enqueue(again);
        ++queued;
        --free_sessions;
    }
    if (retries_.empty())
        retry_timer_->stop();
    if (queued > 0)
        CLOG(INFO, "default") << "Polling again" << queued << "meter tasks that failed earlier in their period;"
                              << retries_.size() << "retries waiting";
    return queued > 0;
}

void MetersManager::check_retries()
{
    if (retries_.empty()) {
        retry_timer_->stop();
        return;
    }
    if (retry_startable())
        dispatch();
}
