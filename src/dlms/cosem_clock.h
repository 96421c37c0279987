#pragma once
// Class 8 Clock: 2 time, 3 time_zone, 4 status, 5..8 daylight saving, 9 clock_base; method 6 shift_time.
#include "dlms/cosem_object.h"

namespace dlms {

class ClockObject : public CosemObject {
public:
    static constexpr int kMethodShiftTime = 6;

    explicit ClockObject(const Obis& ln = Obis(0, 0, 1, 0, 0, 255)) : CosemObject(cosem_class::Clock, ln) {}

    int set_attribute(int index, const Value& value) override;  // 2 accepts date-time or 12-byte octets
    int attribute_count() const override { return 9; }
    int method_count() const override { return 6; }

    const DateTime& time() const { return time_; }
    int16_t time_zone() const { return time_zone_; }
    uint8_t status() const { return status_; }
    // Parameter of shift_time: int16 seconds; InvalidParameter outside -900..900.
    [[nodiscard]] static int shift_time_parameter(int seconds, Value& out);

private:
    DateTime time_;
    int16_t time_zone_ = 0;
    uint8_t status_ = 0;
};

}  // namespace dlms
