#pragma once
// What an engine does with IMeterTaskTarget::replace_meters, on plain lists: for the fakes that
// stand in for the engine.
#include "meter_records.h"
#include "task_records.h"

#include <algorithm>
#include <string>
#include <vector>

inline void replace_meters_in(std::vector<DeviceDescription>& meters, std::vector<MeterAccessPolicy>& policies,
                              std::vector<MeterExchangeTask>& tasks, const std::vector<std::string>& meter_ids,
                              std::vector<DeviceDescription> new_meters, std::vector<MeterAccessPolicy> new_policies,
                              std::vector<MeterExchangeTask> new_tasks)
{
    const auto named = [&](const std::string& id) {
        return std::find(meter_ids.begin(), meter_ids.end(), id) != meter_ids.end();
    };
    meters.erase(std::remove_if(meters.begin(), meters.end(),
                                [&](const DeviceDescription& d) { return named(d.meter_id); }),
                 meters.end());
    policies.erase(std::remove_if(policies.begin(), policies.end(),
                                  [&](const MeterAccessPolicy& p) { return named(p.meter_id); }),
                   policies.end());
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                               [&](const MeterExchangeTask& t) {
                                   return !t.meter_ids.empty()
                                          && std::all_of(t.meter_ids.begin(), t.meter_ids.end(), named);
                               }),
                tasks.end());
    meters.insert(meters.end(), new_meters.begin(), new_meters.end());
    policies.insert(policies.end(), new_policies.begin(), new_policies.end());
    tasks.insert(tasks.end(), new_tasks.begin(), new_tasks.end());
}
