#include "invocation_counters.h"

#include <easylogging++.h>

#include <algorithm>

namespace {
constexpr uint64_t kCounterEnd = uint64_t{1} << 32;
} // namespace

bool InvocationCounters::reserve(const std::string& meter, const std::string& key_id, Range& range)
{
    const uint64_t end = std::min(range.next + kBlock, kCounterEnd);
    if (end <= range.next)
        return false;
    if (store_ != nullptr && !store_->counter_reserve(meter, key_id, end)) {
        CLOG(WARNING, "default") << "Meter" << meter << "invocation counters could not be reserved in the database";
        return false;
    }
    range.limit = end;
    return true;
}

bool InvocationCounters::prepare(const std::string& meter, const dlms::SecretKey& key, dlms::SecuritySettings& settings,
                                 uint64_t floor)
{
    const std::string key_id = key.fingerprint();
    if (key_id.empty())
        return false;
    std::shared_ptr<Range>& range = ranges_[meter + '/' + key_id];
    if (!range) {
        auto fresh = std::make_shared<Range>();
        uint64_t stored = 0;
        if (store_ != nullptr && !store_->counter_reserved_end(meter, key_id, stored)) {
            ranges_.erase(meter + '/' + key_id);
            return false;
        }
        // Whatever the last run reserved may have been used: go on after it.
        fresh->next = fresh->limit = std::max<uint64_t>(stored, 1);
        range = fresh;
    }
    range->next = std::max(range->next, floor);
    if (range->limit < range->next + kMinLeft && !reserve(meter, key_id, *range))
        return false;
    if (range->next >= kCounterEnd)
        return false;
    settings.invocation_counter = static_cast<uint32_t>(range->next);
    settings.limit = range->limit;
    std::shared_ptr<Range> shared = range;
    settings.reserve = [this, meter, key_id, shared](uint64_t next, uint64_t& limit) {
        shared->next = std::max(shared->next, next);
        if (!reserve(meter, key_id, *shared))
            return false;
        limit = shared->limit;
        return true;
    };
    return true;
}

void InvocationCounters::used(const std::string& meter, const dlms::SecretKey& key, uint64_t next)
{
    const auto it = ranges_.find(meter + '/' + key.fingerprint());
    if (it != ranges_.end())
        it->second->next = std::max(it->second->next, next);
}
