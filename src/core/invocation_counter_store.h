#pragma once
// Where the client's invocation counters of ciphered meters are kept, per meter and key. Counters
// are handed out in reserved blocks: the end of a block is stored before its first counter is used,
// so a crash skips counters and never repeats one (a meter refuses a counter it has seen).
#include <cstdint>
#include <string>

class IInvocationCounterStore {
public:
    virtual ~IInvocationCounterStore() = default;
    // The end reserved so far (0: none ever); false when it cannot be read.
    [[nodiscard]] virtual bool counter_reserved_end(const std::string& meter, const std::string& key_id,
                                                    uint64_t& end) = 0;
    // Makes `end` the reserved end (never lowering it); true only once it is on disk.
    [[nodiscard]] virtual bool counter_reserve(const std::string& meter, const std::string& key_id, uint64_t end) = 0;
};
