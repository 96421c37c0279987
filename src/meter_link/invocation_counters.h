#pragma once
// The client's invocation counters of ciphered meters, shared by every meter link of the process:
// blocks reserved in the store, and within a block the counters handed from session to session.
#include "invocation_counter_store.h"

#include "dlms/security_context.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class InvocationCounters {
public:
    // Counters reserved at once; a session starts a new block when fewer than kMinLeft remain, so
    // that a session practically never has to reserve in the middle.
    static constexpr uint64_t kBlock = 10000;
    static constexpr uint64_t kMinLeft = 2000;

    // Without a store the counters live only as long as the process (tools, tests).
    explicit InvocationCounters(IInvocationCounterStore* store = nullptr) : store_(store) {}

    // The meters and block cipher keys that are going to be read (the ciphered meters of the gray
    // list), replacing the previous list. Whenever a block has to be reserved, every one of them
    // with fewer than kMinLeft counters left gets its next block in the same commit: a round over
    // a new fleet, or the first round after a restart, commits once instead of once per meter.
    void expect(const std::vector<std::pair<std::string, dlms::SecretKey>>& meters);

    // Sets the first counter and the reservation of `settings` for the meter and its block cipher
    // key; false when no counter could be reserved (the meter must not be read then).
    // Counters already used in the session (a new key in the middle of it) are skipped: the first
    // counter is at least `floor`.
    [[nodiscard]] bool prepare(const std::string& meter, const dlms::SecretKey& key, dlms::SecuritySettings& settings,
                               uint64_t floor = 0);
    // What a finished session used up to: the next session goes on from `next`.
    void used(const std::string& meter, const dlms::SecretKey& key, uint64_t next);

private:
    struct Range {
        uint64_t next = 1;
        uint64_t limit = 1;
    };
    using Id = std::pair<std::string, std::string>;  // meter, key fingerprint

    bool load();
    std::shared_ptr<Range>& range_of(const Id& id);
    bool reserve(const Id& id, Range& range);
    static bool running_low(const Range& range) { return range.limit < range.next + kMinLeft; }

    IInvocationCounterStore* store_;
    bool loaded_ = false;  // every reservation of the store is in ranges_
    std::map<Id, std::shared_ptr<Range>> ranges_;
    std::set<Id> expected_;
};
