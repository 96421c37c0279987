#pragma once
// Each session holds one socket or the serial port; the broker link, the log and the stores need
// some descriptors of their own. Sizes the sessions at start: from max_sessions when it is given,
// else from the open-file limit and the memory the machine has available.
#include <cstdint>
#include <string>
#include <string_view>

// Descriptors kept for everything that is not a session.
constexpr int kReservedDescriptors = 64;
// Bounds of the number chosen when max_sessions is not given. 256 sessions poll 10,000 meters
// answering 150 ms late, 5 % of them silent, within a minute, and keep the service under 64 MB;
// more sessions shorten such a round (38 s at 384) but cost about 30 kB each (82 MB at 1,024).
constexpr int kAutoSessionsMin = 32;
constexpr int kAutoSessionsMax = 256;
// A chosen number leaves room for a second descriptor per session (a meter calling in, a metrics
// scrape, a reconnect that overlaps the close of the old socket).
constexpr int kAutoDescriptorsPerSession = 2;
// Memory one session may cost (its socket buffers in the kernel, its frames and objects here), and
// the share of the available memory all sessions together may take: a quarter.
constexpr int64_t kSessionMemoryKb = 256;
constexpr int64_t kSessionMemoryShare = 4;

struct SessionResources {
    static constexpr uint64_t kUnlimited = UINT64_MAX;
    uint64_t soft_files = kUnlimited; // RLIMIT_NOFILE
    uint64_t hard_files = kUnlimited;
    int64_t memory_available_kb = -1; // MemAvailable of /proc/meminfo; -1 when unknown
};

struct SessionSizing {
    int sessions = 1;
    // The soft open-file limit the sessions need (never above the hard one).
    uint64_t open_files = 0;
    // Said in the start-up log: where the number comes from.
    std::string why;
    // The given max_sessions had to be lowered.
    bool lowered = false;
};

// `configured` is max_sessions of settings.ini, 0 when it is not given.
SessionSizing size_sessions(int configured, const SessionResources& resources);

// MemAvailable in kB from the text of /proc/meminfo; -1 when it is not there.
int64_t memory_available_kb(std::string_view meminfo);

// The sessions for this process: reads its limits and the memory, raises the soft open-file limit
// to what the sessions need (up to the hard one) and logs the number and why.
int sessions_at_start(int configured);
