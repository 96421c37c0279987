// Reads held back while the outbox was full: their meter tasks are polled again as soon as it has
// room, so that a backlog larger than the outbox drains within rounds, not one poll per round.
#include "meters_manager.h"

#include <easylogging++.h>

void MetersManager::note_held_read(const std::string& meter_id)
{
    const Line* line = line_of(meter_id);
    const MeterQueueEntry* current = line != nullptr ? line->current() : nullptr;
    if (current == nullptr || current->device->meter_id != meter_id)
        return;
    held_.emplace(task_key(meter_id, *current->task), *current);
}

void MetersManager::set_reads_held(bool held)
{
    reads_held_ = held;
    if (held || held_.empty())
        return;
    uint64_t queued = 0;
    for (auto it = held_.begin(); it != held_.end();) {
        // Waiting: it reads when its turn comes. In session: polled again when it ends.
        if (pending_.count(it->first) != 0) {
            ++it;
            continue;
        }
        if (poll_held_again(it->second))
            ++queued;
        it = held_.erase(it);
    }
    if (queued > 0)
        CLOG(INFO, "default") << "Polling again" << queued << "meter tasks whose reads were held back";
}

bool MetersManager::poll_held_again(const MeterQueueEntry& held)
{
    const std::string& id = held.device->meter_id;
    const MeterSlot* slot = pollable_slot(id);
    if (slot == nullptr)
        return false; // left the gray list meanwhile
    if (!pending_.insert(task_key(id, *held.task)).second)
        return false;
    begin_round_if_idle();
    round_running_ = true;
    // Today's records of the meter; the task as it was queued, like any queued entry.
    enqueue(MeterQueueEntry{meter_records_[slot->device], policy_records_[slot->policy], held.task});
    post_dispatch();
    return true;
}

void MetersManager::forget_held(const Line* line)
{
    const MeterQueueEntry* next = line->front();
    if (held_.empty() || next == nullptr || line->in_session())
        return;
    // Its reads start over from the stored positions now.
    held_.erase(task_key(next->device->meter_id, *next->task));
}
