#include "dlms/date_time.h"

#include <cstdio>

namespace dlms {

DateTime DateTime::make(int year, int month, int day, int hour, int minute, int second)
{
    DateTime d;
    d.year = static_cast<uint16_t>(year);
    d.month = static_cast<uint8_t>(month);
    d.day = static_cast<uint8_t>(day);
    d.hour = static_cast<uint8_t>(hour);
    d.minute = static_cast<uint8_t>(minute);
    d.second = static_cast<uint8_t>(second);
    return d;
}

Bytes DateTime::to_bytes() const
{
    const auto dev = static_cast<uint16_t>(deviation);
    return Bytes{static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year), month, day, weekday, hour,
                 minute, second, hundredths, static_cast<uint8_t>(dev >> 8), static_cast<uint8_t>(dev),
                 status};
}

bool DateTime::from_bytes(const Bytes& b, DateTime& out)
{
    if (b.size() != 12)
        return false;
    DateTime d;
    d.year = static_cast<uint16_t>((b[0] << 8) | b[1]);
    d.month = b[2];
    d.day = b[3];
    d.weekday = b[4];
    d.hour = b[5];
    d.minute = b[6];
    d.second = b[7];
    d.hundredths = b[8];
    d.deviation = static_cast<int16_t>(static_cast<uint16_t>((b[9] << 8) | b[10]));
    d.status = b[11];
    out = d;
    return true;
}

namespace {

void put_field(std::string& s, unsigned value, bool specified, int width)
{
    if (!specified) {
        s.append(static_cast<std::size_t>(width), '*');
        return;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%0*u", width, value);
    s += buf;
}

}  // namespace

std::string DateTime::format(const std::string& pattern) const
{
    std::string s;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            s.push_back(pattern[i]);
            continue;
        }
        const char f = pattern[++i];
        switch (f) {
        // Month and day also carry the DST/last-day codes FD/FE, which are not calendar values.
        case 'd': put_field(s, day, day >= 1 && day <= 31, 2); break;
        case 'm': put_field(s, month, month >= 1 && month <= 12, 2); break;
        case 'Y': put_field(s, year, year != kYearUnspecified, 4); break;
        case 'H': put_field(s, hour, hour != kUnspecified, 2); break;
        case 'M': put_field(s, minute, minute != kUnspecified, 2); break;
        case 'S': put_field(s, second, second != kUnspecified, 2); break;
        case '%': s.push_back('%'); break;
        default:
            s.push_back('%');
            s.push_back(f);
            break;
        }
    }
    return s;
}

std::string DateTime::to_string() const
{
    return format("%d.%m.%Y %H:%M:%S");
}

bool DateTime::operator==(const DateTime& o) const
{
    return to_bytes() == o.to_bytes();
}

}  // namespace dlms
