#pragma once
// What the task builder hands its lists to: the polling engine's facade implements it.
#include "meter_records.h"
#include "task_records.h"

#include <string>
#include <vector>

class IMeterTaskTarget {
public:
    virtual ~IMeterTaskTarget() = default;

    virtual void set_meters(std::vector<DeviceDescription> m) = 0;
    virtual void set_meter_policies(std::vector<MeterAccessPolicy> mp) = 0;
    // Replaces the tasks in force; the engine rebuilds its alarms from them at once.
    virtual void set_meter_tasks(std::vector<MeterExchangeTask> tsks) = 0;
    virtual const std::vector<MeterExchangeTask>& get_meters_tasks() const = 0;
    // A change of a few meters, without touching the others: the meters named in `meter_ids` lose
    // their records and every task that polls only them, then `meters`, `policies` and `tasks` are
    // added. Waiting polls of a meter that is gone or has moved to another line are dropped; the
    // meter being polled finishes.
    virtual void replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> meters,
                                std::vector<MeterAccessPolicy> policies, std::vector<MeterExchangeTask> tasks) = 0;
};
