#pragma once
// Meter tasks to poll again after a pause: one retry waiting per (meter, task) pair, taken in the
// order their pauses end. Pauses run on the monotonic clock, so a step of the wall clock neither
// shortens nor stretches them; a task's period ends when its alarm is due again, which cancels
// the retry (see MetersManager).
#include "meter_queue.h"
#include "retry_settings.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

// Which list of pauses a task's retries follow: tasks on calendar dates are monthly; daily tasks
// due at most six hours apart are hourly, the others daily.
RetrySettings::Kind retry_kind_of(const MeterExchangeTask& task);

class RetryPlan {
public:
    // Replaces the retry waiting for `key`, if any.
    void schedule(const std::string& key, MeterQueueEntry entry, qint64 due_ms);
    bool cancel(const std::string& key);
    // Drops every retry for which `drop(entry)` holds; returns how many.
    template <typename Pred>
    std::size_t cancel_if(Pred drop);
    bool empty() const { return by_key_.empty(); }
    std::size_t size() const { return by_key_.size(); }
    // The pause of at least one retry has ended.
    bool any_due(qint64 now_ms) const;
    // Keys of the retries whose pause has ended, the earliest first.
    std::vector<std::string> due_keys(qint64 now_ms) const;
    const MeterQueueEntry* find(const std::string& key) const;

private:
    struct Waiting {
        MeterQueueEntry entry;
        qint64 due_ms = 0;
        uint64_t order = 0;
    };
    std::unordered_map<std::string, Waiting> by_key_;
    std::set<std::tuple<qint64, uint64_t, std::string>> by_due_;
    uint64_t next_order_ = 0;
};

template <typename Pred>
std::size_t RetryPlan::cancel_if(Pred drop)
{
    std::vector<std::string> keys;
    for (const auto& [key, waiting] : by_key_) {
        if (drop(waiting.entry))
            keys.push_back(key);
    }
    for (const std::string& key : keys)
        cancel(key);
    return keys.size();
}
