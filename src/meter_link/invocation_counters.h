#pragma once
// The client's invocation counters of ciphered meters, shared by every meter link of the process:
// blocks reserved in the store, and within a block the counters handed from session to session.
#include "invocation_counter_store.h"

#include "dlms/security_context.h"

#include <map>
#include <memory>
#include <string>

class InvocationCounters {
public:
    // Counters reserved at once; a session starts a new block when fewer than kMinLeft remain, so
    // that a session practically never has to reserve in the middle.
    static constexpr uint64_t kBlock = 10000;
    static constexpr uint64_t kMinLeft = 2000;

    // Without a store the counters live only as long as the process (tools, tests).
    explicit InvocationCounters(IInvocationCounterStore* store = nullptr) : store_(store) {}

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
    bool reserve(const std::string& meter, const std::string& key_id, Range& range);

    IInvocationCounterStore* store_;
    std::map<std::string, std::shared_ptr<Range>> ranges_;  // by meter and key fingerprint
};
