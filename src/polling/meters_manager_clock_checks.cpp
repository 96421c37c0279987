// Meters whose clock correction waited for enough clock readings to trust the controller's clock:
// once it is trusted their clocks are read again, and corrected with a fresh difference.
#include "meters_manager.h"

#include "dlms/cosem_object.h"

#include <easylogging++.h>

#include <algorithm>
#include <memory>

namespace {
constexpr uint8_t kClockTimeAttribute = 2;

// Only the clock reads of the task: its other scripts (a relay switch, a SET) ran already.
std::shared_ptr<const MeterExchangeTask> clock_reads_of(const MeterExchangeTask& task)
{
    auto run = std::make_shared<MeterExchangeTask>();
    run->task_id = task.task_id;
    run->execution_type = task.execution_type;
    run->execution_date_times = task.execution_date_times;
    run->priority = task.priority;
    std::vector<MeterExchangeScript> reads;
    std::copy_if(task.meter_scripts.begin(), task.meter_scripts.end(), std::back_inserter(reads),
                 [](const MeterExchangeScript& s) {
                     return s.service_id == DLMS_COMMAND_GET && s.class_id == dlms::cosem_class::Clock
                            && s.index == kClockTimeAttribute;
                 });
    run->meter_scripts = std::move(reads);
    return run;
}
} // namespace

void MetersManager::note_clock_wait(const std::string& meter_id)
{
    const Line* line = line_of(meter_id);
    const MeterQueueEntry* current = line != nullptr ? line->current() : nullptr;
    if (current == nullptr || current->device->meter_id != meter_id)
        return;
    clock_waits_[meter_id] = *current;
}

void MetersManager::read_clock_again(const std::string& meter_id)
{
    const auto waited = clock_waits_.find(meter_id);
    if (waited == clock_waits_.end())
        return;
    // Still in (or waiting for) the task that read it: read again when that run ends.
    if (pending_.count(task_key(meter_id, *waited->second.task)) != 0) {
        clock_again_.insert(meter_id);
        return;
    }
    MeterQueueEntry again = waited->second;
    clock_waits_.erase(waited);
    again.task = clock_reads_of(*again.task);
    if (again.task->meter_scripts.empty() || !poll_held_again(again))
        CLOG(WARNING, "default") << "Clock of meter" << meter_id << "not read again: it is no longer polled";
}

void MetersManager::read_clock_again_after(const std::string& meter_id)
{
    if (clock_again_.erase(meter_id) != 0)
        read_clock_again(meter_id);
}
