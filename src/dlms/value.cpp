#include "dlms/value.h"

#include <cerrno>
#include <cstdlib>

#include "dlms/error.h"

namespace dlms {

bool is_known_type(uint8_t tag)
{
    switch (static_cast<DataType>(tag)) {
    case DataType::Null: case DataType::Array: case DataType::Structure: case DataType::Boolean:
    case DataType::BitString: case DataType::Int32: case DataType::UInt32: case DataType::OctetString:
    case DataType::VisibleString: case DataType::Utf8String: case DataType::Bcd: case DataType::Int8:
    case DataType::Int16: case DataType::UInt8: case DataType::UInt16: case DataType::CompactArray:
    case DataType::Int64: case DataType::UInt64: case DataType::Enum: case DataType::Float32:
    case DataType::Float64: case DataType::DateTime: case DataType::Date: case DataType::Time:
        return true;
    }
    return false;
}

namespace {

bool is_integer_type(DataType t)
{
    switch (t) {
    case DataType::Boolean: case DataType::Int8: case DataType::Int16: case DataType::Int32:
    case DataType::Int64: case DataType::UInt8: case DataType::UInt16: case DataType::UInt32:
    case DataType::UInt64: case DataType::Enum: case DataType::Bcd:
        return true;
    default:
        return false;
    }
}

// Wraps a number to the width of `t`, as a cast in C would.
int64_t narrow(DataType t, int64_t v)
{
    switch (t) {
    case DataType::Boolean: return v != 0 ? 1 : 0;
    case DataType::Int8: return static_cast<int8_t>(v);
    case DataType::Int16: return static_cast<int16_t>(v);
    case DataType::Int32: return static_cast<int32_t>(v);
    case DataType::UInt8: case DataType::Enum: case DataType::Bcd: return static_cast<uint8_t>(v);
    case DataType::UInt16: return static_cast<uint16_t>(v);
    case DataType::UInt32: return static_cast<uint32_t>(v);
    default: return v;
    }
}

}  // namespace

Value Value::integer(DataType type, int64_t v)
{
    Value r;
    r.type_ = is_integer_type(type) ? type : DataType::Int64;
    r.num_.i = narrow(r.type_, v);
    return r;
}

Value Value::boolean(bool v) { return integer(DataType::Boolean, v ? 1 : 0); }
Value Value::int8(int8_t v) { return integer(DataType::Int8, v); }
Value Value::int16(int16_t v) { return integer(DataType::Int16, v); }
Value Value::int32(int32_t v) { return integer(DataType::Int32, v); }
Value Value::int64(int64_t v) { return integer(DataType::Int64, v); }
Value Value::uint8(uint8_t v) { return integer(DataType::UInt8, v); }
Value Value::uint16(uint16_t v) { return integer(DataType::UInt16, v); }
Value Value::uint32(uint32_t v) { return integer(DataType::UInt32, v); }
Value Value::enumeration(uint8_t v) { return integer(DataType::Enum, v); }
Value Value::bcd(uint8_t v) { return integer(DataType::Bcd, v); }

Value Value::uint64(uint64_t v)
{
    Value r;
    r.type_ = DataType::UInt64;
    r.num_.u = v;
    return r;
}

Value Value::float32(float v)
{
    Value r;
    r.type_ = DataType::Float32;
    r.num_.f = static_cast<double>(v);
    return r;
}

Value Value::float64(double v)
{
    Value r;
    r.type_ = DataType::Float64;
    r.num_.f = v;
    return r;
}

Value Value::octet_string(Bytes v)
{
    Value r;
    r.type_ = DataType::OctetString;
    r.bytes_ = std::move(v);
    return r;
}

Value Value::visible_string(std::string v)
{
    Value r;
    r.type_ = DataType::VisibleString;
    r.bytes_.assign(v.begin(), v.end());
    return r;
}

Value Value::utf8_string(std::string v)
{
    Value r = visible_string(std::move(v));
    r.type_ = DataType::Utf8String;
    return r;
}

Value Value::bit_string(Bytes bits, std::size_t bit_count)
{
    Value r;
    r.type_ = DataType::BitString;
    bits.resize((bit_count + 7) / 8);
    r.bytes_ = std::move(bits);
    r.bit_count_ = static_cast<uint32_t>(bit_count);
    return r;
}

Value Value::date_time(const dlms::DateTime& v)
{
    Value r;
    r.type_ = DataType::DateTime;
    r.bytes_ = v.to_bytes();
    return r;
}

Value Value::date(const Bytes& five_bytes)
{
    Value r;
    r.type_ = DataType::Date;
    r.bytes_ = five_bytes;
    return r;
}

Value Value::time(const Bytes& four_bytes)
{
    Value r;
    r.type_ = DataType::Time;
    r.bytes_ = four_bytes;
    return r;
}

Value Value::array(std::vector<Value> items)
{
    Value r;
    r.type_ = DataType::Array;
    r.items_ = std::move(items);
    return r;
}

Value Value::structure(std::vector<Value> items)
{
    Value r;
    r.type_ = DataType::Structure;
    r.items_ = std::move(items);
    return r;
}

Value Value::compact_array(Bytes raw)
{
    Value r;
    r.type_ = DataType::CompactArray;
    r.bytes_ = std::move(raw);
    return r;
}

bool Value::is_integer() const
{
    return is_integer_type(type_);
}

int64_t Value::as_int64() const
{
    if (type_ == DataType::UInt64)
        return static_cast<int64_t>(num_.u);
    if (is_integer())
        return num_.i;
    if (is_float()) {
        const double d = num_.f;
        if (!(d == d) || d >= 9.2233720368547758e18 || d <= -9.2233720368547758e18)
            return 0;
        return static_cast<int64_t>(d);
    }
    if (is_text()) {
        const std::string s = text();
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        return (errno == 0 && end != s.c_str()) ? v : 0;
    }
    return 0;
}

uint64_t Value::as_uint64() const
{
    if (type_ == DataType::UInt64)
        return num_.u;
    if (is_text()) {
        const std::string s = text();
        if (!s.empty() && s[0] != '-') {
            errno = 0;
            char* end = nullptr;
            const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
            return (errno == 0 && end != s.c_str()) ? v : 0;
        }
    }
    return static_cast<uint64_t>(as_int64());
}

double Value::as_double() const
{
    if (is_float())
        return num_.f;
    if (type_ == DataType::UInt64)
        return static_cast<double>(num_.u);
    if (is_integer())
        return static_cast<double>(num_.i);
    if (is_text()) {
        const std::string s = text();
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        return end != s.c_str() ? v : 0.0;
    }
    return 0.0;
}

dlms::DateTime Value::as_date_time() const
{
    dlms::DateTime dt;
    if (type_ == DataType::DateTime || type_ == DataType::OctetString)
        (void)dlms::DateTime::from_bytes(bytes_, dt);
    return dt;
}

int Value::change_type(DataType target)
{
    if (target == type_)
        return Ok;
    const bool numeric = is_integer() || is_float() || type_ == DataType::UInt64;
    if (!numeric && !is_text())
        return InvalidParameter;
    Value r;
    if (target == DataType::UInt64) {
        r = uint64(as_uint64());
    } else if (is_integer_type(target)) {
        r = integer(target, as_int64());
    } else if (target == DataType::Float32) {
        r = float32(static_cast<float>(as_double()));
    } else if (target == DataType::Float64) {
        r = float64(as_double());
    } else if (target == DataType::VisibleString || target == DataType::Utf8String) {
        std::string s = is_text() ? text() : to_string();
        r = target == DataType::VisibleString ? visible_string(std::move(s)) : utf8_string(std::move(s));
    } else {
        return InvalidParameter;
    }
    *this = std::move(r);
    return Ok;
}

bool Value::operator==(const Value& o) const
{
    if (type_ != o.type_ || bit_count_ != o.bit_count_ || bytes_ != o.bytes_ || items_ != o.items_)
        return false;
    if (is_float())
        return num_.f == o.num_.f;
    return num_.u == o.num_.u;
}

}  // namespace dlms
