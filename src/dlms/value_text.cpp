#include <cstdio>

#include "dlms/value.h"

namespace dlms {

namespace {

std::string float_text(double v, int digits)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

std::string date_text(const Bytes& b)
{
    if (b.size() != 5)
        return to_hex(b);
    DateTime dt;
    dt.year = static_cast<uint16_t>((b[0] << 8) | b[1]);
    dt.month = b[2];
    dt.day = b[3];
    return dt.format("%d.%m.%Y");
}

std::string time_text(const Bytes& b)
{
    if (b.size() != 4)
        return to_hex(b);
    DateTime dt;
    dt.hour = b[0];
    dt.minute = b[1];
    dt.second = b[2];
    return dt.format("%H:%M:%S");
}

std::string bits_text(const Bytes& bytes, std::size_t count)
{
    std::string s;
    s.reserve(count);
    for (std::size_t i = 0; i < count && i / 8 < bytes.size(); ++i)
        s.push_back((bytes[i / 8] & (0x80 >> (i % 8))) ? '1' : '0');
    return s;
}

}  // namespace

std::string Value::to_string() const
{
    switch (type_) {
    case DataType::Null:
        return std::string();
    case DataType::Array:
    case DataType::Structure: {
        std::string s;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i != 0)
                s += ", ";
            s += items_[i].to_string();
        }
        return s;
    }
    case DataType::Boolean:
        return num_.i != 0 ? "true" : "false";
    case DataType::Bcd: {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(num_.i & 0xFF));
        return buf;
    }
    case DataType::UInt64:
        return std::to_string(num_.u);
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::Enum:
        return std::to_string(num_.i);
    case DataType::Float32:
        return float_text(num_.f, 7);
    case DataType::Float64:
        return float_text(num_.f, 15);
    case DataType::OctetString:
    case DataType::CompactArray:
        return to_hex(bytes_);
    case DataType::VisibleString:
    case DataType::Utf8String:
        return text();
    case DataType::BitString:
        return bits_text(bytes_, bit_count_);
    case DataType::DateTime:
        return as_date_time().to_string();
    case DataType::Date:
        return date_text(bytes_);
    case DataType::Time:
        return time_text(bytes_);
    }
    return std::string();
}

}  // namespace dlms
