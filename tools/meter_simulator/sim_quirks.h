#pragma once
// What real meter firmware gets wrong in its answers, on request: the encoded data of a GET
// answer as such a meter would send it.
#include "dlms/value.h"

namespace sim {

// The array's last entry once more after the complete value (bytes the value does not declare).
dlms::Bytes with_trailing_entry(const dlms::Value& value);
// An array whose count is one higher than the entries that follow; other values unchanged.
dlms::Bytes with_count_plus_one(const dlms::Value& value);
// Every 12-byte date-time inside an array (the capture times of a buffer) with weekday and
// hundredths not specified (0xFF), a deviation of +180 minutes and clock status 0x80.
void make_capture_times_odd(dlms::Value& value);

}  // namespace sim
