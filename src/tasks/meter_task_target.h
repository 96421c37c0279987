#pragma once
// What the task builder hands its lists to: the polling engine's facade implements it.
#include "meter_records.h"
#include "task_records.h"

#include <vector>

class IMeterTaskTarget {
public:
    virtual ~IMeterTaskTarget() = default;

    virtual void set_meters(std::vector<DeviceDescription> m) = 0;
    virtual void set_meter_policies(std::vector<MeterAccessPolicy> mp) = 0;
    // Replaces the tasks in force; the engine rebuilds its alarms from them at once.
    virtual void set_meter_tasks(std::vector<MeterExchangeTask> tsks) = 0;
    virtual const std::vector<MeterExchangeTask>& get_meters_tasks() const = 0;
};
