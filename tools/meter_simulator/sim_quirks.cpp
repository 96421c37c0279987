#include "sim_quirks.h"

#include "dlms/value_codec.h"

namespace sim {

namespace {

constexpr std::size_t kDateTimeSize = 12;

void make_odd(dlms::Value& v)
{
    if (v.is_container()) {
        for (dlms::Value& item : v.items())
            make_odd(item);
        return;
    }
    if (v.type() != dlms::DataType::OctetString || v.bytes().size() != kDateTimeSize)
        return;
    dlms::Bytes b = v.bytes();
    b[4] = 0xFF;   // weekday
    b[8] = 0xFF;   // hundredths
    b[9] = 0x00;   // deviation +180
    b[10] = 0xB4;
    b[11] = 0x80;  // daylight saving active
    v = dlms::Value::octet_string(std::move(b));
}

}  // namespace

dlms::Bytes with_trailing_entry(const dlms::Value& value)
{
    dlms::Bytes out = dlms::encode_value(value);
    if (value.type() == dlms::DataType::Array && !value.items().empty()) {
        const dlms::Bytes extra = dlms::encode_value(value.items().back());
        out.insert(out.end(), extra.begin(), extra.end());
    } else {
        out.push_back(0x00);  // a null-data nobody asked for
    }
    return out;
}

dlms::Bytes with_count_plus_one(const dlms::Value& value)
{
    if (value.type() != dlms::DataType::Array)
        return dlms::encode_value(value);
    dlms::ByteWriter w;
    w.u8(static_cast<uint8_t>(dlms::DataType::Array));
    w.length(value.items().size() + 1);
    for (const dlms::Value& item : value.items())
        dlms::encode_value(w, item);
    return w.take();
}

void make_capture_times_odd(dlms::Value& value)
{
    if (value.type() == dlms::DataType::Array)
        make_odd(value);
}

}  // namespace sim
