// The manager's lists, its alarms and the queueing of due tasks.
#include "meters_manager.h"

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

template <typename Record>
std::unordered_map<std::string, std::size_t> index_by_meter_id(const std::vector<Record>& records)
{
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        index.emplace(records[i].meter_id, i); // the first record of an id wins
    return index;
}
} // namespace

void MetersManager::set_meters(std::vector<DeviceDescription> m)
{
    meters_ = std::move(m);
    meter_by_id_ = index_by_meter_id(meters_);
}

void MetersManager::set_meter_policies(std::vector<MeterAccessPolicy> mp)
{
    policies_ = std::move(mp);
    policy_by_id_ = index_by_meter_id(policies_);
}

void MetersManager::set_meter_tasks(std::vector<MeterExchangeTask> tsks)
{
    // Queued meters keep the task they were queued for.
    detach_queued_tasks();
    tasks_ = std::move(tsks);
    alarm_timer_.clear_all_alarms();
    for (const MeterExchangeTask& task : tasks_) {
        const bool repeat = repeats(task);
        for (const std::string& id : task.meter_ids)
            qDebug().noquote() << "Meter:" << QString::fromStdString(id);
        for (const ExecutionTimeDate& when : task.execution_date_times)
            alarm_timer_.add_alarm(AlarmKey(when.date, when.time, repeat));
    }
    qDebug() << "Alarms count:" << alarm_timer_.get_all_alarms().size();
    alarm_timer_.start_alarm_timer();
}

void MetersManager::detach_queued_tasks()
{
    std::unordered_map<std::size_t, std::shared_ptr<const MeterExchangeTask>> copies;
    auto detach = [&](MeterQueueEntry& entry) {
        if (entry.detached_task)
            return;
        auto& copy = copies[entry.task_index];
        if (!copy)
            copy = std::make_shared<const MeterExchangeTask>(tasks_[entry.task_index]);
        entry.detached_task = copy;
    };
    for (MeterQueue& queue : request_queue_)
        std::for_each(queue.begin(), queue.end(), detach);
    std::for_each(current_meter_queue_.begin(), current_meter_queue_.end(), detach);
}

const MeterExchangeTask& MetersManager::task_of(const MeterQueueEntry& entry) const
{
    return entry.detached_task ? *entry.detached_task : tasks_[entry.task_index];
}

void MetersManager::alarm_occured(QDate date_alarm, QTime tm_alarm)
{
    CLOG(INFO, "default") << "Alarm occured at"
                          << (date_alarm.toString("dd.MM.yyyy") + tm_alarm.toString("hh:mm:ss")).toStdString();
    add_task_to_queue_requests_by_date(date_alarm, tm_alarm);
    start_meters_requests();
}

void MetersManager::add_task_to_queue_requests_by_date(const QDate& date, const QTime& time)
{
    MeterQueue queue;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        const MeterExchangeTask& task = tasks_[i];
        if (!task_due_at(task, date, time))
            continue;
        for (const std::string& id : task.meter_ids) {
            const auto device = meter_by_id_.find(id);
            if (device == meter_by_id_.end()) {
                status_store_.create_exchange_status(task.task_id, id, Status_execute_task::device_not_found, 0);
                continue;
            }
            const DeviceDescription& meter = meters_[device->second];
            const auto policy = policy_by_id_.find(id);
            if (policy == policy_by_id_.end()) {
                status_store_.create_exchange_status(task.task_id, meter.meter_id, Status_execute_task::access_denied,
                                                     0);
                continue;
            }
            queue.push_back(MeterQueueEntry{meter, policies_[policy->second], i, nullptr});
            status_store_.create_exchange_status(task.task_id, meter.meter_id,
                                                 Status_execute_task::wait_begin_starting_execute, 0);
        }
    }
    if (!queue.empty())
        request_queue_.push_back(std::move(queue));
}
