#pragma once
// What one meter has seen and done since the simulator started.
#include <cstdint>
#include <string>

namespace sim {

struct MeterCounters {
    uint64_t links = 0;          // SNRM accepted
    uint64_t associations = 0;   // associations established (after pass 4 with high)
    uint64_t auth_failures = 0;  // AARQ or pass 3 refused
    uint64_t gets = 0;
    uint64_t get_blocks = 0;     // GET-next answered
    uint64_t sets = 0;
    uint64_t actions = 0;
    uint64_t errors = 0;         // answers carrying a non-zero result or an exception
    uint64_t frames_in = 0;
    uint64_t frames_out = 0;
    uint64_t faults = 0;         // faults injected

    std::string to_text() const
    {
        return "links " + std::to_string(links) + ", associations " + std::to_string(associations) +
               ", auth failures " + std::to_string(auth_failures) + ", get " + std::to_string(gets) +
               " (+" + std::to_string(get_blocks) + " blocks), set " + std::to_string(sets) + ", action " +
               std::to_string(actions) + ", errors " + std::to_string(errors) + ", faults " + std::to_string(faults) +
               ", frames in " + std::to_string(frames_in) + " out " + std::to_string(frames_out);
    }
};

}  // namespace sim
