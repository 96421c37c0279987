#include "dlms/cosem_clock.h"

#include "dlms/error.h"

namespace dlms {

int ClockObject::set_attribute(int index, const Value& value)
{
    if (index > attribute_count())
        return NoSuchAttribute;
    switch (index) {
    case 2:
        // Meters send the time as a date-time or as its 12-byte octet-string form.
        if ((value.type() != DataType::DateTime && value.type() != DataType::OctetString) ||
            value.bytes().size() != 12)
            return TypeUnmatched;
        time_ = value.as_date_time();
        return CosemObject::set_attribute(index, Value::date_time(time_));
    case 3:
        if (!value.is_integer())
            return TypeUnmatched;
        time_zone_ = static_cast<int16_t>(value.as_int64());
        break;
    case 4:
        if (!value.is_integer())
            return TypeUnmatched;
        status_ = static_cast<uint8_t>(value.as_int64());
        break;
    default:
        break;
    }
    return CosemObject::set_attribute(index, value);
}

int ClockObject::shift_time_parameter(int seconds, Value& out)
{
    if (seconds < -900 || seconds > 900)
        return InvalidParameter;
    out = Value::int16(static_cast<int16_t>(seconds));
    return Ok;
}

}  // namespace dlms
