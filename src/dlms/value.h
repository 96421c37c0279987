#pragma once
// A-XDR data value (IEC 62056-6-2 Data): every type a meter may send, with text rendering.
#include <string>
#include <vector>

#include "dlms/bytes.h"
#include "dlms/date_time.h"

namespace dlms {

enum class DataType : uint8_t {
    Null = 0x00, Array = 0x01, Structure = 0x02, Boolean = 0x03, BitString = 0x04,
    Int32 = 0x05, UInt32 = 0x06, OctetString = 0x09, VisibleString = 0x0A, Utf8String = 0x0C,
    Bcd = 0x0D, Int8 = 0x0F, Int16 = 0x10, UInt8 = 0x11, UInt16 = 0x12, CompactArray = 0x13,
    Int64 = 0x14, UInt64 = 0x15, Enum = 0x16, Float32 = 0x17, Float64 = 0x18,
    DateTime = 0x19, Date = 0x1A, Time = 0x1B
};

bool is_known_type(uint8_t tag);

class Value {
public:
    Value() = default;  // null

    static Value boolean(bool v);
    static Value int8(int8_t v);
    static Value int16(int16_t v);
    static Value int32(int32_t v);
    static Value int64(int64_t v);
    static Value uint8(uint8_t v);
    static Value uint16(uint16_t v);
    static Value uint32(uint32_t v);
    static Value uint64(uint64_t v);
    static Value enumeration(uint8_t v);
    static Value bcd(uint8_t v);
    static Value float32(float v);
    static Value float64(double v);
    static Value octet_string(Bytes v);
    static Value visible_string(std::string v);
    static Value utf8_string(std::string v);
    static Value bit_string(Bytes bits, std::size_t bit_count);  // bits packed MSB first
    static Value date_time(const dlms::DateTime& v);
    static Value date(const Bytes& five_bytes);  // raw 5-byte date; size checked by the codec
    static Value time(const Bytes& four_bytes);  // raw 4-byte time
    static Value array(std::vector<Value> items);
    static Value structure(std::vector<Value> items);
    // The compact-array body kept as raw bytes (type description + contents), never interpreted.
    static Value compact_array(Bytes raw);
    // Integer of any integer/enum/boolean type from a signed or unsigned number, cast to the width.
    static Value integer(DataType type, int64_t v);

    DataType type() const { return type_; }
    bool is_null() const { return type_ == DataType::Null; }
    bool is_integer() const;  // integer widths, enum, bcd and boolean
    bool is_float() const { return type_ == DataType::Float32 || type_ == DataType::Float64; }
    bool is_text() const { return type_ == DataType::VisibleString || type_ == DataType::Utf8String; }
    bool is_container() const { return type_ == DataType::Array || type_ == DataType::Structure; }

    int64_t as_int64() const;    // integers/floats (truncated)/strings parsed; 0 otherwise
    uint64_t as_uint64() const;  // same, as the unsigned bit pattern
    double as_double() const;
    bool as_bool() const { return as_int64() != 0; }
    // Octet/visible/UTF-8 string, bit-string bits, date/time bytes, compact-array raw bytes.
    const Bytes& bytes() const { return bytes_; }
    std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }
    std::size_t bit_count() const { return bit_count_; }
    dlms::DateTime as_date_time() const;  // a DateTime value, or a 12-byte octet string
    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>& items() { return items_; }

    // Converts between integer, float and string types as a variant would (string <-> number by
    // decimal text, numbers cast to the new width). InvalidParameter when it cannot be done.
    [[nodiscard]] int change_type(DataType target);

    // Integers decimal, date-time "dd.MM.yyyy hh:mm:ss", octet string "0A 1B", containers as their
    // items separated by ", ", null as "".
    std::string to_string() const;

    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }

private:
    DataType type_ = DataType::Null;
    uint32_t bit_count_ = 0;
    union {
        int64_t i;
        uint64_t u;
        double f;
    } num_{0};
    Bytes bytes_;
    std::vector<Value> items_;
};

}  // namespace dlms
