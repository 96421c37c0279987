// Meters whose modems call in: a task that found the meter's connection down is reported
// no_answer at its due time, and polled as soon as the meter calls again before it is due once
// more.
#include "meters_manager.h"

#include <easylogging++.h>

void MetersManager::note_missed_call(const MeterQueueEntry& entry)
{
    const DeviceDescription& meter = *entry.device;
    if (meter.channels.empty() ||
        meter.channels.front().connection_type != static_cast<uint8_t>(ConnectionTypeMeter::TCP_INBOUND))
        return;
    missed_calls_.insert_or_assign(task_key(meter.meter_id, *entry.task), entry);
}

void MetersManager::meter_called_in(const std::string& meter_id)
{
    std::vector<MeterQueueEntry> owed;
    for (auto it = missed_calls_.begin(); it != missed_calls_.end();) {
        if (it->second.device->meter_id != meter_id) {
            ++it;
            continue;
        }
        owed.push_back(it->second);
        it = missed_calls_.erase(it);
    }
    uint64_t queued = 0;
    for (const MeterQueueEntry& entry : owed) {
        if (poll_held_again(entry))
            ++queued;
    }
    if (queued > 0)
        CLOG(INFO, "default") << "Meter" << meter_id << "called in: polling" << queued << "missed tasks now";
}
