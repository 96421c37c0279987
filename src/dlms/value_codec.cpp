#include "dlms/value_codec.h"

#include <cstring>

#include "dlms/error.h"

namespace dlms {

namespace {

struct Decoder {
    const DecodeLimits& limits;
    std::size_t values = 0;

    int count_value()
    {
        return ++values > limits.max_items ? LimitExceeded : Ok;
    }

    int read_fixed(ByteReader& in, std::size_t n, Bytes& out)
    {
        return in.read_bytes(n, out) ? Ok : MalformedData;
    }

    // Compact-array type description: kept opaque, but walked with the same depth bound.
    int skip_type_description(ByteReader& in, int depth)
    {
        if (depth > limits.max_depth)
            return LimitExceeded;
        uint8_t tag = 0;
        if (!in.read_u8(tag) || !is_known_type(tag))
            return MalformedData;
        if (tag == static_cast<uint8_t>(DataType::Array)) {
            uint16_t count = 0;
            if (!in.read_u16(count))
                return MalformedData;
            return skip_type_description(in, depth + 1);
        }
        if (tag == static_cast<uint8_t>(DataType::Structure)) {
            std::size_t count = 0;
            if (!in.read_length(count) || count > in.remaining())
                return MalformedData;
            for (std::size_t i = 0; i < count; ++i) {
                const int rc = skip_type_description(in, depth + 1);
                if (rc != Ok)
                    return rc;
            }
        }
        return Ok;
    }

    // Walks one value without building it: every count, length and depth is checked here, so
    // the building pass below only ever allocates for elements that really are in the input.
    int check(ByteReader& in, int depth)
    {
        if (depth > limits.max_depth)
            return LimitExceeded;
        if (++values > limits.max_items)
            return LimitExceeded;
        uint8_t tag = 0;
        if (!in.read_u8(tag))
            return MalformedData;
        std::size_t n = 0;
        switch (static_cast<DataType>(tag)) {
        case DataType::Null: return Ok;
        case DataType::Array:
        case DataType::Structure:
            if (!in.read_length(n) || n > in.remaining())
                return MalformedData;
            for (std::size_t i = 0; i < n; ++i) {
                const int rc = check(in, depth + 1);
                if (rc != Ok)
                    return rc;
            }
            return Ok;
        case DataType::BitString:
            return in.read_length(n) && in.skip((n + 7) / 8) ? Ok : MalformedData;
        case DataType::OctetString:
        case DataType::VisibleString:
        case DataType::Utf8String:
            return in.read_length(n) && in.skip(n) ? Ok : MalformedData;
        case DataType::Boolean: case DataType::Bcd: case DataType::Int8: case DataType::UInt8:
        case DataType::Enum:
            return in.skip(1) ? Ok : MalformedData;
        case DataType::Int16: case DataType::UInt16: return in.skip(2) ? Ok : MalformedData;
        case DataType::Int32: case DataType::UInt32: case DataType::Float32: return in.skip(4) ? Ok : MalformedData;
        case DataType::Int64: case DataType::UInt64: case DataType::Float64: return in.skip(8) ? Ok : MalformedData;
        case DataType::DateTime: return in.skip(12) ? Ok : MalformedData;
        case DataType::Date: return in.skip(5) ? Ok : MalformedData;
        case DataType::Time: return in.skip(4) ? Ok : MalformedData;
        case DataType::CompactArray: {
            const int rc = skip_type_description(in, depth + 1);
            if (rc != Ok)
                return rc;
            return in.read_length(n) && in.skip(n) ? Ok : MalformedData;
        }
        }
        return MalformedData;
    }

    int decode(ByteReader& in, Value& out, int depth)
    {
        if (depth > limits.max_depth)
            return LimitExceeded;
        int rc = count_value();
        if (rc != Ok)
            return rc;
        uint8_t tag = 0;
        if (!in.read_u8(tag))
            return MalformedData;
        const auto type = static_cast<DataType>(tag);
        uint8_t b = 0;
        uint16_t w = 0;
        uint32_t d = 0;
        uint64_t q = 0;
        Bytes raw;
        switch (type) {
        case DataType::Null:
            out = Value();
            return Ok;
        case DataType::Array:
        case DataType::Structure: {
            std::size_t count = 0;
            // Every element takes at least one byte, so a count above the rest cannot be true.
            if (!in.read_length(count) || count > in.remaining())
                return MalformedData;
            if (values + count > limits.max_items)
                return LimitExceeded;
            std::vector<Value> items(count);
            for (std::size_t i = 0; i < count; ++i) {
                rc = decode(in, items[i], depth + 1);
                if (rc != Ok)
                    return rc;
            }
            out = type == DataType::Array ? Value::array(std::move(items)) : Value::structure(std::move(items));
            return Ok;
        }
        case DataType::Boolean:
            if (!in.read_u8(b))
                return MalformedData;
            out = Value::boolean(b != 0);
            return Ok;
        case DataType::BitString: {
            std::size_t bits = 0;
            if (!in.read_length(bits) || !in.read_bytes((bits + 7) / 8, raw))
                return MalformedData;
            out = Value::bit_string(std::move(raw), bits);
            return Ok;
        }
        case DataType::Int32:
            if (!in.read_u32(d))
                return MalformedData;
            out = Value::int32(static_cast<int32_t>(d));
            return Ok;
        case DataType::UInt32:
            if (!in.read_u32(d))
                return MalformedData;
            out = Value::uint32(d);
            return Ok;
        case DataType::OctetString:
        case DataType::VisibleString:
        case DataType::Utf8String: {
            std::size_t len = 0;
            if (!in.read_length(len) || !in.read_bytes(len, raw))
                return MalformedData;
            if (type == DataType::OctetString)
                out = Value::octet_string(std::move(raw));
            else if (type == DataType::VisibleString)
                out = Value::visible_string(std::string(raw.begin(), raw.end()));
            else
                out = Value::utf8_string(std::string(raw.begin(), raw.end()));
            return Ok;
        }
        case DataType::Bcd:
        case DataType::Int8:
        case DataType::UInt8:
        case DataType::Enum:
            if (!in.read_u8(b))
                return MalformedData;
            out = Value::integer(type, type == DataType::Int8 ? static_cast<int8_t>(b) : b);
            return Ok;
        case DataType::Int16:
        case DataType::UInt16:
            if (!in.read_u16(w))
                return MalformedData;
            out = Value::integer(type, type == DataType::Int16 ? static_cast<int16_t>(w) : w);
            return Ok;
        case DataType::Int64:
            if (!in.read_u64(q))
                return MalformedData;
            out = Value::int64(static_cast<int64_t>(q));
            return Ok;
        case DataType::UInt64:
            if (!in.read_u64(q))
                return MalformedData;
            out = Value::uint64(q);
            return Ok;
        case DataType::Float32: {
            if (!in.read_u32(d))
                return MalformedData;
            float f = 0;
            std::memcpy(&f, &d, sizeof f);
            out = Value::float32(f);
            return Ok;
        }
        case DataType::Float64: {
            if (!in.read_u64(q))
                return MalformedData;
            double f = 0;
            std::memcpy(&f, &q, sizeof f);
            out = Value::float64(f);
            return Ok;
        }
        case DataType::DateTime: {
            rc = read_fixed(in, 12, raw);
            if (rc != Ok)
                return rc;
            DateTime dt;
            (void)DateTime::from_bytes(raw, dt);
            out = Value::date_time(dt);
            return Ok;
        }
        case DataType::Date:
            rc = read_fixed(in, 5, raw);
            if (rc == Ok)
                out = Value::date(raw);
            return rc;
        case DataType::Time:
            rc = read_fixed(in, 4, raw);
            if (rc == Ok)
                out = Value::time(raw);
            return rc;
        case DataType::CompactArray: {
            const std::size_t start = in.position();
            ByteReader probe = in;
            rc = skip_type_description(probe, depth + 1);
            if (rc != Ok)
                return rc;
            std::size_t len = 0;
            if (!probe.read_length(len) || !probe.skip(len))
                return MalformedData;
            if (!in.read_bytes(probe.position() - start, raw))
                return MalformedData;
            out = Value::compact_array(std::move(raw));
            return Ok;
        }
        }
        return MalformedData;
    }
};

}  // namespace

int decode_value(ByteReader& in, Value& out, const DecodeLimits& limits)
{
    Decoder dec{limits};
    ByteReader probe = in;
    int rc = dec.check(probe, 1);
    if (rc != Ok)
        return rc;
    dec.values = 0;
    Value v;
    rc = dec.decode(in, v, 1);
    if (rc == Ok)
        out = std::move(v);
    return rc;
}

int decode_value(const Bytes& data, Value& out, const DecodeLimits& limits)
{
    ByteReader in(data);
    Value v;
    int rc = decode_value(in, v, limits);
    if (rc == Ok && !in.at_end())
        rc = MalformedData;
    if (rc == Ok)
        out = std::move(v);
    return rc;
}

void encode_value(ByteWriter& out, const Value& v)
{
    const DataType t = v.type();
    out.u8(static_cast<uint8_t>(t));
    switch (t) {
    case DataType::Null:
        return;
    case DataType::Array:
    case DataType::Structure:
        out.length(v.items().size());
        for (const Value& item : v.items())
            encode_value(out, item);
        return;
    case DataType::Boolean:
        out.u8(v.as_int64() != 0 ? 1 : 0);
        return;
    case DataType::BitString:
        out.length(v.bit_count());
        out.bytes(v.bytes());
        return;
    case DataType::Int32:
    case DataType::UInt32:
        out.u32(static_cast<uint32_t>(v.as_int64()));
        return;
    case DataType::OctetString:
    case DataType::VisibleString:
    case DataType::Utf8String:
        out.length(v.bytes().size());
        out.bytes(v.bytes());
        return;
    case DataType::Bcd:
    case DataType::Int8:
    case DataType::UInt8:
    case DataType::Enum:
        out.u8(static_cast<uint8_t>(v.as_int64()));
        return;
    case DataType::Int16:
    case DataType::UInt16:
        out.u16(static_cast<uint16_t>(v.as_int64()));
        return;
    case DataType::Int64:
    case DataType::UInt64:
        out.u64(v.as_uint64());
        return;
    case DataType::Float32: {
        const float f = static_cast<float>(v.as_double());
        uint32_t d = 0;
        std::memcpy(&d, &f, sizeof d);
        out.u32(d);
        return;
    }
    case DataType::Float64: {
        const double f = v.as_double();
        uint64_t q = 0;
        std::memcpy(&q, &f, sizeof q);
        out.u64(q);
        return;
    }
    case DataType::DateTime:
    case DataType::Date:
    case DataType::Time:
    case DataType::CompactArray:
        out.bytes(v.bytes());
        return;
    }
}

Bytes encode_value(const Value& v)
{
    ByteWriter w;
    encode_value(w, v);
    return w.take();
}

}  // namespace dlms
