#pragma once
// COSEM date-time (12 bytes), date (5) and time (4) with their "not specified" markers.
#include <string>

#include "dlms/bytes.h"

namespace dlms {

struct DateTime {
    static constexpr uint16_t kYearUnspecified = 0xFFFF;
    static constexpr uint8_t kUnspecified = 0xFF;
    static constexpr int16_t kDeviationUnspecified = static_cast<int16_t>(0x8000);

    uint16_t year = kYearUnspecified;
    uint8_t month = kUnspecified;
    uint8_t day = kUnspecified;
    uint8_t weekday = kUnspecified;
    uint8_t hour = kUnspecified;
    uint8_t minute = kUnspecified;
    uint8_t second = kUnspecified;
    uint8_t hundredths = kUnspecified;
    int16_t deviation = kDeviationUnspecified;
    uint8_t status = 0;

    // Calendar fields given, weekday/hundredths/deviation not specified, status 0.
    static DateTime make(int year, int month, int day, int hour, int minute, int second);

    Bytes to_bytes() const;  // the 12-byte form
    [[nodiscard]] static bool from_bytes(const Bytes& b, DateTime& out);  // needs exactly 12 bytes
    // "dd.MM.yyyy hh:mm:ss"; a field that is not specified prints as stars of its width.
    std::string to_string() const;
    // strftime-like "%d.%m.%Y %H:%M:%S" (only %d %m %Y %H %M %S %% are known).
    std::string format(const std::string& pattern) const;

    bool operator==(const DateTime& o) const;
    bool operator!=(const DateTime& o) const { return !(*this == o); }
};

}  // namespace dlms
