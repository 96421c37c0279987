// How many sessions the service runs at once: the given max_sessions within the open-file limit,
// or, without it, a number sized from that limit and the memory available.
#include "session_limit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
constexpr uint64_t kNone = SessionResources::kUnlimited;

struct SizingCase {
    const char* name;
    int configured;
    uint64_t soft;
    uint64_t hard;
    int64_t memory_kb;
    int sessions;
    uint64_t open_files;
    bool lowered;
};

constexpr int64_t kGiB = 1024 * 1024; // in kB

const SizingCase kSizingCases[] = {
    // Not given: the smaller of (hard - 64) / 2 and memory / 4 / 256 KiB, within 32..256.
    {"desktop limits, plenty of memory", 0, 1024, 524288, 16 * kGiB, 256, 2 * 256 + 64, false},
    {"hard limit 1024 allows 480: the upper bound", 0, 1024, 1024, 16 * kGiB, 256, 2 * 256 + 64, false},
    {"hard limit 300 allows 118", 0, 300, 300, 16 * kGiB, 118, 300, false},
    {"unlimited descriptors, plenty of memory", 0, kNone, kNone, 16 * kGiB, 256, 2 * 256 + 64, false},
    {"small controller: 120 MiB available", 0, 1024, 4096, 120 * 1024, 120, 2 * 120 + 64, false},
    {"very little memory keeps the lower bound", 0, 1024, 4096, 20 * 1024, 32, 2 * 32 + 64, false},
    {"memory unknown: descriptors decide", 0, 200, 200, -1, 68, 200, false},
    {"tiny hard limit: the lower bound within it", 0, 128, 128, 16 * kGiB, 32, 128, false},
    {"hard limit below the reserve: one session", 0, 64, 64, 16 * kGiB, 1, 64, false},
    // Given: used as it is, whatever the memory, lowered only by the hard open-file limit.
    {"given, within the limit", 256, 1024, 1024, 20 * 1024, 256, 256 + 64, false},
    {"given, raises the soft limit", 2000, 1024, 524288, 16 * kGiB, 2000, 2064, false},
    {"given, above the hard limit", 2000, 1024, 1024, 16 * kGiB, 960, 1024, true},
    {"given, unlimited", 4096, kNone, kNone, -1, 4096, 4096 + 64, false},
    {"given 1, as before lines existed", 1, 1024, 1024, 16 * kGiB, 1, 65, false},
};
} // namespace

TEST(SessionSizingTest, sessions_from_the_setting_or_from_descriptors_and_memory)
{
    for (const SizingCase& c : kSizingCases) {
        SessionResources r;
        r.soft_files = c.soft;
        r.hard_files = c.hard;
        r.memory_available_kb = c.memory_kb;
        const SessionSizing s = size_sessions(c.configured, r);
        EXPECT_EQ(s.sessions, c.sessions) << c.name;
        EXPECT_EQ(s.open_files, c.open_files) << c.name;
        EXPECT_LE(s.open_files, c.hard) << c.name;
        EXPECT_EQ(s.lowered, c.lowered) << c.name;
        EXPECT_FALSE(s.why.empty()) << c.name;
        if (c.configured == 0) {
            EXPECT_NE(s.why.find("max_sessions not set"), std::string::npos) << c.name << ": " << s.why;
        }
    }
}

TEST(SessionSizingTest, the_reason_names_both_bounds)
{
    SessionResources r;
    r.soft_files = 1024;
    r.hard_files = 1024;
    r.memory_available_kb = 120 * 1024;
    const SessionSizing s = size_sessions(0, r);
    EXPECT_EQ(s.sessions, 120);
    EXPECT_NE(s.why.find("open file limit 1024 allows 480"), std::string::npos) << s.why;
    EXPECT_NE(s.why.find("120 MB available memory allows 120"), std::string::npos) << s.why;
}

TEST(SessionSizingTest, memory_available_is_read_from_meminfo)
{
    struct Case {
        const char* text;
        int64_t kb;
    };
    const Case cases[] = {
        {"MemTotal:        8048236 kB\nMemFree:          312444 kB\nMemAvailable:    5123456 kB\nBuffers: 1 kB\n",
         5123456},
        {"MemAvailable: 42 kB", 42},
        {"MemTotal:        8048236 kB\nMemFree:          312444 kB\n", -1}, // kernels before 3.14
        {"MemAvailable:\n", -1},
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(memory_available_kb(c.text), c.kb) << c.text;
}
