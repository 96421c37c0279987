#pragma once
// One meter of a due task, waiting to be served. The task is referred to by its place in the
// manager's task list; when that list is replaced, queued entries get their own copy.
#include "records.h"

#include <cstddef>
#include <deque>
#include <memory>

struct MeterQueueEntry {
    DeviceDescription device;
    MeterAccessPolicy policy;
    std::size_t task_index = 0;
    std::shared_ptr<const MeterExchangeTask> detached_task;
};

using MeterQueue = std::deque<MeterQueueEntry>;
