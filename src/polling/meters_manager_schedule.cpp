// The manager's lists, its alarms and the queueing of due tasks.
#include "meters_manager.h"

#include "debug_lines.h"
#include "line_key.h"

#include <QDebug>

#include <easylogging++.h>

#include <algorithm>
#include <memory>

namespace {
bool task_due_at(const MeterExchangeTask& task, const QDate& date, const QTime& time)
{
    return std::any_of(task.execution_date_times.begin(), task.execution_date_times.end(),
                       [&](const ExecutionTimeDate& t) {
                           return t.date == date && t.time.hour() == time.hour() && t.time.minute() == time.minute();
                       });
}

bool repeats(const MeterExchangeTask& task)
{
    return task.execution_type >= 2 && task.execution_type <= 5;
}

// Each record is held once, shared with the queue entries made from it.
template <typename Record>
void append_records(std::vector<std::shared_ptr<const Record>>& shared, std::vector<Record> added)
{
    shared.reserve(shared.size() + added.size());
    for (Record& r : added)
        shared.push_back(std::make_shared<const Record>(std::move(r)));
}
// An alarm as the alarm timer keeps it: to the second.
AlarmKey alarm_key(const ExecutionTimeDate& when, bool repeat)
{
    return AlarmKey(when.date, when.time.addMSecs(-when.time.msec()), repeat);
}

template <typename Record, typename Pred>
void erase_records(std::vector<std::shared_ptr<const Record>>& shared, Pred erase)
{
    shared.erase(std::remove_if(shared.begin(), shared.end(),
                                [&](const std::shared_ptr<const Record>& r) { return erase(*r); }),
                 shared.end());
}

// What a queued meter keeps of its task: the scripts (shared) and the ids, not the task's meter
// list, which may be long. Made once per due task and alarm, so that the lists in force are held
// once however many meters wait.
std::shared_ptr<const MeterExchangeTask> run_snapshot(const MeterExchangeTask& task)
{
    auto run = std::make_shared<MeterExchangeTask>();
    run->task_id = task.task_id;
    run->meter_scripts = task.meter_scripts;
    run->execution_type = task.execution_type;
    run->execution_date_times = task.execution_date_times;
    run->priority = task.priority;
    return run;
}
} // namespace

void MetersManager::set_meters(std::vector<DeviceDescription> m)
{
    meter_records_.clear();
    append_records(meter_records_, std::move(m));
    for (auto& [id, slot] : meters_by_id_) {
        (void)id;
        slot.line = nullptr; // a changed record may put the meter on another line
    }
    index_records(meter_records_, &MeterSlot::device);
    assign_lines();
    drop_removed_meters();
    remove_unused_lines();
    if (!resume_at_.empty())
        forget_resume_points([this](const std::string& id) { return line_of(id) == nullptr; });
}

template <typename Record>
void MetersManager::index_records(const std::vector<std::shared_ptr<const Record>>& records,
                                  uint32_t MeterSlot::*field)
{
    meters_by_id_.reserve(records.size());
    for (auto& [id, slot] : meters_by_id_) {
        (void)id;
        slot.*field = MeterSlot::none;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        MeterSlot& slot = meters_by_id_[records[i]->meter_id];
        if (slot.*field == MeterSlot::none)
            slot.*field = static_cast<uint32_t>(i); // the first record of an id wins
    }
    for (auto it = meters_by_id_.begin(); it != meters_by_id_.end();) {
        MeterSlot& slot = it->second;
        if (slot.device == MeterSlot::none)
            slot.line = nullptr; // a meter is on a line while it has a device record
        if (slot.device == MeterSlot::none && slot.policy == MeterSlot::none)
            it = meters_by_id_.erase(it);
        else
            ++it;
    }
}

void MetersManager::assign_lines()
{
    for (auto& [id, slot] : meters_by_id_) {
        (void)id;
        if (slot.device != MeterSlot::none && slot.line == nullptr)
            slot.line = ensure_line(line_key_of(*meter_records_[slot.device]));
    }
}

template <typename Pred>
void MetersManager::drop_waiting_on(Line* line, Pred drop)
{
    const std::vector<MeterQueueEntry> dropped = line->drop_waiting(drop);
    for (const MeterQueueEntry& e : dropped) {
        if (e.retry == 0 && waiting_first_tries_ > 0)
            --waiting_first_tries_;
        const std::string key = task_key(e.device->meter_id, *e.task);
        pending_.erase(key);
        period_over_.erase(key);
        status_store_.set_exchange_status(e.device->meter_id, e.task->task_id, Status_execute_task::device_not_found);
        CLOG(INFO, "default") << "Meter" << e.device->meter_id << "left the gray list; task_id" << e.task->task_id
                              << "not polled";
    }
    if (line->waiting() == 0 && ready_key_.count(line) != 0) {
        ready_.erase({ready_key_[line], line});
        ready_key_.erase(line);
    }
}

void MetersManager::drop_removed_meters()
{
    // A meter taken out of the list (or moved to another line) is not polled any more; the one a
    // line is serving right now finishes its run.
    for (auto& [key, line] : lines_) {
        (void)key;
        Line* owner = line.get();
        drop_waiting_on(owner, [&](const MeterQueueEntry& e) {
            return line_of(e.device->meter_id) != owner;
        });
    }
    if (in_session_.empty() && ready_.empty())
        finish_round();
}

void MetersManager::replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> meters,
                                   std::vector<MeterAccessPolicy> policies, std::vector<MeterExchangeTask> tasks)
{
    const std::unordered_set<std::string> named(meter_ids.begin(), meter_ids.end());
    std::unordered_map<std::string, Line*> old_lines;
    for (const std::string& id : named) {
        const auto it = meters_by_id_.find(id);
        if (it == meters_by_id_.end() || it->second.line == nullptr)
            continue;
        old_lines.emplace(id, it->second.line);
        it->second.line = nullptr;
    }
    erase_records_of(named);
    // Their tasks are rebuilt: the next due time polls them with the new ones.
    retries_.cancel_if([&](const MeterQueueEntry& e) { return named.count(e.device->meter_id) != 0; });
    if (!resume_at_.empty())
        forget_resume_points([&](const std::string& id) { return named.count(id) != 0; });
    append_records(meter_records_, std::move(meters));
    append_records(policy_records_, std::move(policies));
    for (MeterExchangeTask& task : tasks) {
        count_alarms_of(task, true);
        tasks_.push_back(std::move(task));
    }
    index_records(meter_records_, &MeterSlot::device);
    index_records(policy_records_, &MeterSlot::policy);
    assign_lines();
    // Only the named meters can have left their line.
    for (const auto& [id, old_line] : old_lines) {
        if (line_of(id) == old_line)
            continue;
        drop_waiting_on(old_line, [&id = id](const MeterQueueEntry& e) { return e.device->meter_id == id; });
    }
    if (!old_lines.empty())
        remove_unused_lines();
    if (in_session_.empty() && ready_.empty())
        finish_round();
    alarm_timer_.start_alarm_timer();
}

void MetersManager::erase_records_of(const std::unordered_set<std::string>& meter_ids)
{
    const auto named = [&](const std::string& id) { return meter_ids.count(id) != 0; };
    erase_records(meter_records_, [&](const DeviceDescription& d) { return named(d.meter_id); });
    erase_records(policy_records_, [&](const MeterAccessPolicy& p) { return named(p.meter_id); });
    // A task that also polls other meters stays, and finds the named ones missing when it is due.
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(),
                                [&](const MeterExchangeTask& task) {
                                    const bool only_named =
                                        !task.meter_ids.empty()
                                        && std::all_of(task.meter_ids.begin(), task.meter_ids.end(), named);
                                    if (only_named)
                                        count_alarms_of(task, false);
                                    return only_named;
                                }),
                 tasks_.end());
}

void MetersManager::count_alarms_of(const MeterExchangeTask& task, bool add)
{
    const bool repeat = repeats(task);
    for (const ExecutionTimeDate& when : task.execution_date_times) {
        const AlarmKey key = alarm_key(when, repeat);
        if (add) {
            if (alarm_uses_[key]++ == 0)
                alarm_timer_.add_alarm(key);
            continue;
        }
        const auto it = alarm_uses_.find(key);
        if (it == alarm_uses_.end() || --it->second != 0)
            continue;
        alarm_uses_.erase(it);
        alarm_timer_.remove_alarm(key);
    }
}

void MetersManager::remove_unused_lines()
{
    std::unordered_set<Line*> used;
    for (const auto& [id, slot] : meters_by_id_) {
        (void)id;
        if (slot.line != nullptr)
            used.insert(slot.line);
    }
    for (auto it = lines_.begin(); it != lines_.end();) {
        Line* line = it->second.get();
        if (used.count(line) == 0 && in_session_.count(line) == 0 && line->waiting() == 0) {
            line->set_finished_handler(nullptr);
            line->disconnect(this);
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
}

void MetersManager::set_meter_policies(std::vector<MeterAccessPolicy> mp)
{
    policy_records_.clear();
    append_records(policy_records_, std::move(mp));
    index_records(policy_records_, &MeterSlot::policy);
}

void MetersManager::set_meter_tasks(std::vector<MeterExchangeTask> tsks)
{
    // Queued meters keep the task they were queued for: their entries hold a snapshot of it.
    tasks_ = std::move(tsks);
    std::unordered_set<uint16_t> task_ids;
    for (const MeterExchangeTask& task : tasks_)
        task_ids.insert(task.task_id);
    retries_.cancel_if([&](const MeterQueueEntry& e) { return task_ids.count(e.task->task_id) == 0; });
    resume_at_.clear(); // the scripts of the new tasks may differ
    alarm_timer_.clear_all_alarms();
    alarm_uses_.clear();
    for (const MeterExchangeTask& task : tasks_)
        count_alarms_of(task, true);
    qCDebug(debug_lines) << "Alarms count:" << alarm_timer_.get_all_alarms().size();
    alarm_timer_.start_alarm_timer();
}

void MetersManager::alarm_occured(QDate date_alarm, QTime tm_alarm)
{
    CLOG(INFO, "default") << "Alarm occured at"
                          << (date_alarm.toString("dd.MM.yyyy") + tm_alarm.toString("hh:mm:ss")).toStdString();
    add_task_to_queue_requests_by_date(date_alarm, tm_alarm);
    start_meters_requests();
}

void MetersManager::begin_round_if_idle()
{
    if (is_idle() && !round_running_) {
        round_ = RoundFigures();
        round_started_ms_ = status_store_.clock().monotonic_ms();
    }
}

void MetersManager::enqueue(const MeterQueueEntry& entry)
{
    Line* line = meters_by_id_.at(entry.device->meter_id).line;
    MeterQueueEntry queued = entry;
    if (!missed_calls_.empty() || !retries_.empty() || !resume_at_.empty()) {
        const std::string key = task_key(entry.device->meter_id, *entry.task);
        // Queued again, at its due time or because the meter called in: nothing is owed any more.
        missed_calls_.erase(key);
        retries_.cancel(key);
        const auto resume = resume_at_.find(key);
        if (resume != resume_at_.end())
            queued.resume_at = resume->second;
    }
    if (entry.retry == 0)
        ++waiting_first_tries_;
    queued.sequence = next_sequence_++;
    line->enqueue(std::move(queued));
    make_ready(line);
    status_store_.create_exchange_status(entry.task->task_id, entry.device->meter_id,
                                         Status_execute_task::wait_begin_starting_execute, 0);
}

void MetersManager::add_task_to_queue_requests_by_date(const QDate& date, const QTime& time)
{
    begin_round_if_idle();
    uint64_t skipped = 0;
    uint64_t queued = 0;
    for (const MeterExchangeTask& task : tasks_) {
        if (!task_due_at(task, date, time))
            continue;
        emit task_due(task, date, time);
        const std::string tag = task_tag(task);
        std::shared_ptr<const MeterExchangeTask> run; // made for the first meter queued
        for (const std::string& id : task.meter_ids) {
            const auto found = meters_by_id_.find(id);
            if (found == meters_by_id_.end() || found->second.device == MeterSlot::none) {
                status_store_.create_exchange_status(task.task_id, id, Status_execute_task::device_not_found, 0);
                continue;
            }
            const MeterSlot& slot = found->second;
            const DeviceDescription& meter = *meter_records_[slot.device];
            if (slot.policy == MeterSlot::none) {
                status_store_.create_exchange_status(task.task_id, meter.meter_id, Status_execute_task::access_denied,
                                                     0);
                continue;
            }
            // Due again: the period of its last try is over, and with it any retry of that try.
            const std::string key = meter.meter_id + tag;
            if (!retries_.empty())
                retries_.cancel(key);
            // Still waiting for (or in) this task from the last time: its next poll catches up. The
            // meter's other tasks are queued all the same, even those of the same id.
            if (!pending_.insert(key).second) {
                period_over_.insert(key);
                ++skipped;
                continue;
            }
            if (!run)
                run = run_snapshot(task);
            enqueue(MeterQueueEntry{meter_records_[slot.device], policy_records_[slot.policy], run});
            ++queued;
        }
    }
    if (queued > 0)
        round_running_ = true;
    if (skipped > 0) {
        overrun_skipped_ += skipped;
        CLOG(WARNING, "default") << "Polling round overran:" << skipped
                                 << "meters still waiting for the same task were not queued again;"
                                 << (pending_.size()) << "meter tasks waiting or in progress";
    }
}
