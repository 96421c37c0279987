#include "retry_plan.h"

#include <algorithm>

namespace {
constexpr int kSecondsPerDay = 24 * 3600;
constexpr int kHourlyGapLimitSec = 6 * 3600;
} // namespace

RetrySettings::Kind retry_kind_of(const MeterExchangeTask& task)
{
    std::vector<int> seconds;
    for (const ExecutionTimeDate& when : task.execution_date_times) {
        if (when.date.isValid())
            return RetrySettings::Kind::Monthly;
        if (when.time.isValid())
            seconds.push_back(when.time.msecsSinceStartOfDay() / 1000);
    }
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    if (seconds.size() < 2)
        return RetrySettings::Kind::Daily;
    // The gap across midnight counts too: 23:05 to 00:05 is an hour.
    int shortest = seconds.front() + kSecondsPerDay - seconds.back();
    for (std::size_t i = 1; i < seconds.size(); ++i)
        shortest = std::min(shortest, seconds[i] - seconds[i - 1]);
    return shortest <= kHourlyGapLimitSec ? RetrySettings::Kind::Hourly : RetrySettings::Kind::Daily;
}

void RetryPlan::schedule(const std::string& key, MeterQueueEntry entry, qint64 due_ms)
{
    cancel(key);
    const uint64_t order = next_order_++;
    by_due_.emplace(due_ms, order, key);
    by_key_.emplace(key, Waiting{std::move(entry), due_ms, order});
}

bool RetryPlan::cancel(const std::string& key)
{
    const auto it = by_key_.find(key);
    if (it == by_key_.end())
        return false;
    by_due_.erase({it->second.due_ms, it->second.order, key});
    by_key_.erase(it);
    return true;
}

bool RetryPlan::any_due(qint64 now_ms) const
{
    return !by_due_.empty() && std::get<0>(*by_due_.begin()) <= now_ms;
}

std::vector<std::string> RetryPlan::due_keys(qint64 now_ms) const
{
    std::vector<std::string> keys;
    for (const auto& [due_ms, order, key] : by_due_) {
        (void)order;
        if (due_ms > now_ms)
            break;
        keys.push_back(key);
    }
    return keys;
}

const MeterQueueEntry* RetryPlan::find(const std::string& key) const
{
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &it->second.entry;
}
