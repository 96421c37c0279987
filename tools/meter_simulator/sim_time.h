#pragma once
// Simulated time. A meter keeps local wall time without a zone, so times here are "local
// seconds": seconds since 1970-01-01 00:00 of the meter's wall clock, counted as if it were UTC.
#include <cstdint>
#include <functional>

#include "dlms/date_time.h"

namespace sim {

using LocalSeconds = int64_t;

struct Civil {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

Civil to_civil(LocalSeconds t);
LocalSeconds from_civil(const Civil& c);
int weekday(LocalSeconds t);  // 1 Monday .. 7 Sunday, as COSEM counts
// Deviation "not specified" and status 0: the meter does not claim a zone.
dlms::DateTime to_date_time(LocalSeconds t);
// Needs a fully specified, valid calendar date and time (weekday, hundredths, deviation ignored).
[[nodiscard]] bool from_date_time(const dlms::DateTime& dt, LocalSeconds& out);
// For range bounds: an unspecified year gives an open bound (false), other unspecified fields 0/1.
[[nodiscard]] bool bound_from_date_time(const dlms::DateTime& dt, LocalSeconds& out);

// Simulated "now": start + host time elapsed since construction x speed, plus manual jumps.
class SimClock {
public:
    using HostMillis = std::function<int64_t()>;
    SimClock(LocalSeconds start, double speed, HostMillis host = HostMillis());

    LocalSeconds now() const;
    LocalSeconds start() const { return start_; }
    double speed() const { return speed_; }
    void advance(int64_t seconds) { manual_ += seconds; }

private:
    LocalSeconds start_;
    double speed_;
    HostMillis host_;
    int64_t host_start_ms_;
    int64_t manual_ = 0;
};

}  // namespace sim
