#pragma once
// Where the client's invocation counters of ciphered meters are kept, per meter and key. Counters
// are handed out in reserved blocks: the end of a block is stored before its first counter is used,
// so a crash skips counters and never repeats one (a meter refuses a counter it has seen).
#include <cstdint>
#include <string>
#include <vector>

struct CounterReservation {
    std::string meter;
    std::string key_id;
    uint64_t end = 0;  // counters below it may be used
};

class IInvocationCounterStore {
public:
    virtual ~IInvocationCounterStore() = default;
    // The end reserved so far (0: none ever); false when it cannot be read.
    [[nodiscard]] virtual bool counter_reserved_end(const std::string& meter, const std::string& key_id,
                                                    uint64_t& end) = 0;
    // Every end reserved so far; false when they cannot be read.
    [[nodiscard]] virtual bool counter_reserved_ends(std::vector<CounterReservation>& out) = 0;
    // Makes each `end` the reserved end of its meter and key (never lowering one), all in one
    // commit; true only once they are on disk, false when none was stored.
    [[nodiscard]] virtual bool counter_reserve(const std::vector<CounterReservation>& ends) = 0;
    [[nodiscard]] bool counter_reserve(const std::string& meter, const std::string& key_id, uint64_t end)
    {
        return counter_reserve(std::vector<CounterReservation>{{meter, key_id, end}});
    }
};
