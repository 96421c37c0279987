#include "session_limit.h"

#include <sys/resource.h>

#include <easylogging++.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {
std::string files_text(uint64_t files)
{
    return files == SessionResources::kUnlimited ? std::string("unlimited") : std::to_string(files);
}

SessionSizing given(int configured, const SessionResources& r)
{
    SessionSizing s;
    s.sessions = configured;
    const uint64_t needed = static_cast<uint64_t>(configured) + kReservedDescriptors;
    if (r.hard_files != SessionResources::kUnlimited && r.hard_files < needed) {
        const int64_t room = static_cast<int64_t>(r.hard_files) - kReservedDescriptors;
        s.sessions = static_cast<int>(std::max<int64_t>(1, room));
        s.lowered = true;
        s.why = "max_sessions " + std::to_string(configured) + " exceeds the open file limit "
            + files_text(r.hard_files) + "; using " + std::to_string(s.sessions);
    } else {
        s.why = "max_sessions of settings.ini";
    }
    s.open_files = std::min(r.hard_files, static_cast<uint64_t>(s.sessions) + kReservedDescriptors);
    return s;
}
} // namespace

SessionSizing size_sessions(int configured, const SessionResources& r)
{
    if (configured > 0)
        return given(configured, r);
    // The soft limit can be raised up to the hard one, so the hard one is what counts.
    int64_t by_files = kAutoSessionsMax;
    if (r.hard_files != SessionResources::kUnlimited) {
        const int64_t room = static_cast<int64_t>(r.hard_files) - kReservedDescriptors;
        by_files = std::max<int64_t>(0, room / kAutoDescriptorsPerSession);
    }
    int64_t by_memory = kAutoSessionsMax;
    if (r.memory_available_kb >= 0)
        by_memory = r.memory_available_kb / kSessionMemoryShare / kSessionMemoryKb;
    int64_t n = std::clamp<int64_t>(std::min(by_files, by_memory), kAutoSessionsMin, kAutoSessionsMax);
    // Below the lower bound only when the descriptors themselves run out: one each, at the least.
    if (r.hard_files != SessionResources::kUnlimited)
        n = std::min<int64_t>(n, std::max<int64_t>(1, static_cast<int64_t>(r.hard_files) - kReservedDescriptors));
    SessionSizing s;
    s.sessions = static_cast<int>(n);
    s.open_files = std::min(r.hard_files, static_cast<uint64_t>(n) * kAutoDescriptorsPerSession + kReservedDescriptors);
    std::ostringstream why;
    why << "max_sessions not set: open file limit " << files_text(r.hard_files) << " allows ";
    if (r.hard_files == SessionResources::kUnlimited)
        why << "any number";
    else
        why << by_files;
    why << ", ";
    if (r.memory_available_kb < 0)
        why << "available memory unknown";
    else
        why << r.memory_available_kb / 1024 << " MB available memory allows " << by_memory;
    why << "; sized within " << kAutoSessionsMin << " to " << kAutoSessionsMax;
    s.why = why.str();
    return s;
}

int64_t memory_available_kb(std::string_view meminfo)
{
    constexpr std::string_view key = "MemAvailable:";
    std::size_t at = 0;
    while (at < meminfo.size()) {
        std::size_t end = meminfo.find('\n', at);
        if (end == std::string_view::npos)
            end = meminfo.size();
        const std::string_view line = meminfo.substr(at, end - at);
        if (line.substr(0, key.size()) == key) {
            int64_t kb = 0;
            bool digits = false;
            for (char c : line.substr(key.size())) {
                if (c >= '0' && c <= '9') {
                    kb = kb * 10 + (c - '0');
                    digits = true;
                } else if (digits) {
                    break;
                }
            }
            return digits ? kb : -1;
        }
        at = end + 1;
    }
    return -1;
}

int sessions_at_start(int configured)
{
    SessionResources r;
    rlimit limit{};
    const bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0;
    if (known) {
        r.soft_files = limit.rlim_cur == RLIM_INFINITY ? SessionResources::kUnlimited : limit.rlim_cur;
        r.hard_files = limit.rlim_max == RLIM_INFINITY ? SessionResources::kUnlimited : limit.rlim_max;
    }
    std::ifstream meminfo("/proc/meminfo");
    if (meminfo) {
        std::ostringstream text;
        text << meminfo.rdbuf();
        r.memory_available_kb = memory_available_kb(text.str());
    }
    SessionSizing s = size_sessions(configured, r);
    if (known && r.soft_files != SessionResources::kUnlimited && r.soft_files < s.open_files) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(s.open_files);
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            // The soft limit stays: size the sessions by it instead.
            r.hard_files = r.soft_files;
            s = size_sessions(configured, r);
        }
    }
    if (s.lowered)
        CLOG(WARNING, "default") << s.why;
    CLOG(INFO, "default") << "Sessions at once:" << s.sessions << "(" << s.why << ")";
    return s.sessions;
}
