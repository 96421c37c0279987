#include "session_limit.h"

#include <sys/resource.h>

#include <easylogging++.h>

#include <algorithm>

int sessions_within_descriptor_limit(int wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    const rlim_t needed = static_cast<rlim_t>(wanted) + kReservedDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return wanted;
    const long room = static_cast<long>(limit.rlim_cur) - kReservedDescriptors;
    const int allowed = static_cast<int>(std::max(1L, room));
    CLOG(WARNING, "default") << "max_sessions" << wanted << "exceeds the open file limit" << limit.rlim_cur
                             << "; using" << allowed;
    return allowed;
}
