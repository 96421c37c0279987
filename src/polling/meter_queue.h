#pragma once
// One meter of a due task, waiting to be served. The task and the meter's records are shared,
// immutable snapshots: replacing the lists leaves queued entries with the ones they were queued for.
// The task's snapshot has its scripts, times and ids, not its list of meters.
#include "records.h"

#include <cstdint>
#include <memory>

struct MeterQueueEntry {
    std::shared_ptr<const DeviceDescription> device;
    std::shared_ptr<const MeterAccessPolicy> policy;
    std::shared_ptr<const MeterExchangeTask> task;
    uint64_t sequence = 0; // order of queueing over all lines
    uint8_t retry = 0;     // 0: the task's try at its due time; n: its n-th retry
    // The task's script to start with: a session that broke resumes where it broke, and the
    // scripts before that run last. The line sets it when the meter ends.
    uint16_t resume_at = 0;
};
