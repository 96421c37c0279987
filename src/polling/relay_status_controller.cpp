#include "relay_status_controller.h"

#include <algorithm>
#include <unordered_set>

namespace {
// The disconnect control object; only this exact text marks a relay task.
const char* const relay_obis = "0.0.96.3.10.255";
} // namespace

RelayStatusController::RelayStatusController(const std::vector<MeterExchangeTask>& tasks,
                                             const ExchangeStatusController& statuses, QObject* parent)
    : QObject(parent), tasks_(tasks), statuses_(statuses)
{
}

std::vector<MeterExchangeStatus> RelayStatusController::get_relay_statuses() const
{
    std::unordered_set<uint16_t> relay_tasks;
    for (const MeterExchangeTask& task : tasks_) {
        const bool switches_relay = std::any_of(task.meter_scripts.begin(), task.meter_scripts.end(),
                                                [](const MeterExchangeScript& s) { return s.obis == relay_obis; });
        if (switches_relay)
            relay_tasks.insert(task.task_id);
    }
    std::vector<MeterExchangeStatus> result;
    if (relay_tasks.empty())
        return result;
    for (const auto& [key, entries] : statuses_.get_exchange_statuses()) {
        (void)key;
        for (const MeterExchangeStatus& entry : entries) {
            if (relay_tasks.count(entry.task_id) != 0)
                result.push_back(entry);
        }
    }
    return result;
}
