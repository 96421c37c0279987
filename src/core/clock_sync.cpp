#include "clock_sync.h"

#include <sys/timex.h>

ClockSync kernel_clock_sync()
{
    struct timex status = {};
    status.modes = 0; // read only
    const int state = ::adjtimex(&status);
    if (state < 0)
        return ClockSync::Unknown;
    // TIME_ERROR is what the kernel answers while STA_UNSYNC is set or its error estimate has
    // grown past the maximum: nobody has disciplined the clock lately.
    if (state == TIME_ERROR || (status.status & STA_UNSYNC) != 0)
        return ClockSync::Unsynchronised;
    return ClockSync::Synchronised;
}

const char* clock_sync_name(ClockSync sync)
{
    switch (sync) {
    case ClockSync::Synchronised: return "synchronised";
    case ClockSync::Unsynchronised: return "unsynchronised";
    case ClockSync::Unknown: break;
    }
    return "unknown";
}
