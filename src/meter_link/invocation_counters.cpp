#include "invocation_counters.h"

#include <easylogging++.h>

#include <algorithm>

namespace {
constexpr uint64_t kCounterEnd = uint64_t{1} << 32;
} // namespace

void InvocationCounters::expect(const std::vector<std::pair<std::string, dlms::SecretKey>>& meters)
{
    expected_.clear();
    for (const auto& [meter, key] : meters) {
        std::string key_id = key.fingerprint();
        if (!key_id.empty())
            expected_.emplace(meter, std::move(key_id));
    }
}

bool InvocationCounters::load()
{
    if (loaded_)
        return true;
    if (store_ != nullptr) {
        std::vector<CounterReservation> stored;
        if (!store_->counter_reserved_ends(stored))
            return false;
        for (const CounterReservation& r : stored) {
            // Whatever the last run reserved may have been used: go on after it.
            auto range = std::make_shared<Range>();
            range->next = range->limit = std::max<uint64_t>(r.end, 1);
            ranges_[Id(r.meter, r.key_id)] = std::move(range);
        }
    }
    loaded_ = true;
    return true;
}

std::shared_ptr<InvocationCounters::Range>& InvocationCounters::range_of(const Id& id)
{
    std::shared_ptr<Range>& range = ranges_[id];
    if (!range)
        range = std::make_shared<Range>();
    return range;
}

bool InvocationCounters::reserve(const Id& id, Range& range)
{
    std::vector<CounterReservation> ends;
    std::vector<Range*> targets;
    const auto add = [&ends, &targets](const Id& which, Range& r) {
        const uint64_t end = std::min(r.next + kBlock, kCounterEnd);
        if (end <= r.next)
            return false;
        ends.push_back(CounterReservation{which.first, which.second, end});
        targets.push_back(&r);
        return true;
    };
    if (!add(id, range))
        return false;
    for (const Id& other : expected_) {
        if (other == id)
            continue;
        Range& r = *range_of(other);
        if (running_low(r))
            (void)add(other, r);
    }
    if (store_ != nullptr && !store_->counter_reserve(ends)) {
        CLOG(WARNING, "default") << "Meter" << id.first << "invocation counters could not be reserved in the database";
        return false;
    }
    for (std::size_t i = 0; i < ends.size(); ++i)
        targets[i]->limit = std::max(targets[i]->limit, ends[i].end);
    return true;
}

bool InvocationCounters::prepare(const std::string& meter, const dlms::SecretKey& key, dlms::SecuritySettings& settings,
                                 uint64_t floor)
{
    const std::string key_id = key.fingerprint();
    if (key_id.empty() || !load())
        return false;
    const Id id(meter, key_id);
    std::shared_ptr<Range> range = range_of(id);
    range->next = std::max(range->next, floor);
    if (running_low(*range) && !reserve(id, *range))
        return false;
    if (range->next >= kCounterEnd)
        return false;
    settings.invocation_counter = static_cast<uint32_t>(range->next);
    settings.limit = range->limit;
    settings.reserve = [this, id, range](uint64_t next, uint64_t& limit) {
        range->next = std::max(range->next, next);
        if (!reserve(id, *range))
            return false;
        limit = range->limit;
        return true;
    };
    return true;
}

void InvocationCounters::used(const std::string& meter, const dlms::SecretKey& key, uint64_t next)
{
    const auto it = ranges_.find(Id(meter, key.fingerprint()));
    if (it != ranges_.end())
        it->second->next = std::max(it->second->next, next);
}
