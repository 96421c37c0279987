#include "sim_time.h"

#include <chrono>
#include <cmath>

namespace sim {

namespace {

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

int days_in_month(int y, int m)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int64_t steady_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Civil to_civil(LocalSeconds t)
{
    const int64_t days = floor_div(t, kDay);
    const int64_t secs = t - days * kDay;
    Civil c;
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

LocalSeconds from_civil(const Civil& c)
{
    return days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * kDay +
           c.hour * 3600 + c.minute * 60 + c.second;
}

int weekday(LocalSeconds t)
{
    // 1970-01-01 was a Thursday (4).
    const int64_t days = floor_div(t, kDay);
    return static_cast<int>(((days + 3) % 7 + 7) % 7) + 1;
}

dlms::DateTime to_date_time(LocalSeconds t)
{
    const Civil c = to_civil(t);
    dlms::DateTime d = dlms::DateTime::make(c.year, c.month, c.day, c.hour, c.minute, c.second);
    d.weekday = static_cast<uint8_t>(weekday(t));
    d.hundredths = 0;
    return d;
}

bool from_date_time(const dlms::DateTime& dt, LocalSeconds& out)
{
    if (dt.year == dlms::DateTime::kYearUnspecified || dt.month < 1 || dt.month > 12 || dt.day < 1 ||
        dt.day > days_in_month(dt.year, dt.month) || dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        return false;
    out = from_civil(Civil{dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second});
    return true;
}

bool bound_from_date_time(const dlms::DateTime& dt, LocalSeconds& out)
{
    if (dt.year == dlms::DateTime::kYearUnspecified)
        return false;
    dlms::DateTime d = dt;
    if (d.month < 1 || d.month > 12)
        d.month = 1;
    if (d.day < 1 || d.day > days_in_month(d.year, d.month))
        d.day = 1;
    if (d.hour > 23)
        d.hour = 0;
    if (d.minute > 59)
        d.minute = 0;
    if (d.second > 59)
        d.second = 0;
    return from_date_time(d, out);
}

SimClock::SimClock(LocalSeconds start, double speed, HostMillis host)
    : start_(start), speed_(speed), host_(host ? std::move(host) : HostMillis(steady_millis))
{
    host_start_ms_ = host_();
}

LocalSeconds SimClock::now() const
{
    const double elapsed_ms = static_cast<double>(host_() - host_start_ms_) * speed_;
    return start_ + static_cast<int64_t>(std::floor(elapsed_ms / 1000.0)) + manual_;
}

}  // namespace sim
