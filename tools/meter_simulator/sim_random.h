#pragma once
// Reproducible pseudo-random numbers: the same seed gives the same meter data on every run.
#include <cstdint>

namespace sim {

inline uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline uint64_t hash_of(uint64_t a, uint64_t b, uint64_t c = 0)
{
    return mix64(mix64(mix64(a) ^ b) ^ c);
}

class Rng {
public:
    explicit Rng(uint64_t seed = 1) : state_(seed) {}
    uint64_t next() { return mix64(state_++); }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    // Whole number in [lo, hi].
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + static_cast<uint32_t>(next() % (uint64_t(hi) - lo + 1)); }

private:
    uint64_t state_;
};

}  // namespace sim
