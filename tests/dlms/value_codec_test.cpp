#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "dlms/error.h"
#include "dlms/value_codec.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

// Counts what the decoder allocates, to hold it to its promise on hostile counts.
namespace {
bool g_counting = false;
std::size_t g_allocated = 0;
}  // namespace

void* operator new(std::size_t n)
{
    if (g_counting)
        g_allocated += n;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct TypeCase {
    const char* name;
    const char* wire;
    DataType type;
    const char* text;
};

// One row per data type of the notes, encoded by hand from the A-XDR rules.
const TypeCase kTypes[] = {
    {"null", "00", DataType::Null, ""},
    {"boolean-true", "03 01", DataType::Boolean, "true"},
    {"boolean-false", "03 00", DataType::Boolean, "false"},
    {"bit-string-10", "04 0A C0 40", DataType::BitString, "1100000001"},
    {"int32", "05 FF FF FF FE", DataType::Int32, "-2"},
    {"uint32", "06 00 00 27 10", DataType::UInt32, "10000"},
    {"octet-string", "09 03 0A 1B FF", DataType::OctetString, "0A 1B FF"},
    {"octet-string-empty", "09 00", DataType::OctetString, ""},
    {"visible-string", "0A 03 41 42 43", DataType::VisibleString, "ABC"},
    {"utf8-string", "0C 02 C3 A9", DataType::Utf8String, "\xC3\xA9"},
    {"bcd", "0D 12", DataType::Bcd, "12"},
    {"int8", "0F 80", DataType::Int8, "-128"},
    {"int16", "10 FF 85", DataType::Int16, "-123"},
    {"uint8", "11 FF", DataType::UInt8, "255"},
    {"uint16", "12 FF FF", DataType::UInt16, "65535"},
    {"int64", "14 FF FF FF FF FF FF FF FF", DataType::Int64, "-1"},
    {"uint64", "15 FF FF FF FF FF FF FF FF", DataType::UInt64, "18446744073709551615"},
    {"enum", "16 03", DataType::Enum, "3"},
    {"float32", "17 43 66 80 00", DataType::Float32, "230.5"},
    {"float64", "18 40 09 21 FB 54 44 2D 18", DataType::Float64, "3.14159265358979"},
    {"date-time", "19 07 EA 0C 0F 02 05 22 00 00 00 00 00", DataType::DateTime, "15.12.2026 05:34:00"},
    {"date-time-unspecified-year", "19 FF FF 01 02 FF 03 04 05 FF 80 00 00", DataType::DateTime, "02.01.**** 03:04:05"},
    {"date", "1A 07 E8 03 0F FF", DataType::Date, "15.03.2024"},
    {"time", "1B 0C 11 2D FF", DataType::Time, "12:17:45"},
    {"array", "01 02 11 01 11 02", DataType::Array, "1, 2"},
    {"structure", "02 02 09 01 AB 12 00 05", DataType::Structure, "AB, 5"},
    {"nested", "01 01 02 02 0F FF 16 1E", DataType::Array, "-1, 30"},
    {"compact-array", "13 02 02 11 12 06 01 00 02 03 00 04", DataType::CompactArray, "02 02 11 12 06 01 00 02 03 00 04"},
};

TEST(ValueCodec, each_data_type_decodes_renders_and_encodes_back)
{
    for (const auto& c : kTypes) {
        const Bytes wire = hex(c.wire);
        Value v;
        ASSERT_EQ(decode_value(wire, v), Ok) << c.name;
        EXPECT_EQ(v.type(), c.type) << c.name;
        EXPECT_EQ(v.to_string(), c.text) << c.name;
        EXPECT_EQ(encode_value(v), wire) << c.name;
    }
}

TEST(ValueCodec, long_lengths_use_the_81_and_82_forms)
{
    Bytes wire = hex("09 81 80");
    wire.resize(3 + 0x80, 0x11);
    Value v;
    ASSERT_EQ(decode_value(wire, v), Ok);
    EXPECT_EQ(v.bytes().size(), 0x80u);
    EXPECT_EQ(encode_value(v), wire);

    Bytes big = hex("09 82 01 00");
    big.resize(4 + 0x100, 0x22);
    ASSERT_EQ(decode_value(big, v), Ok);
    EXPECT_EQ(encode_value(v), big);
}

struct BadCase {
    const char* name;
    const char* wire;
    int expected;
};

TEST(ValueCodec, refuses_truncated_oversized_and_unknown_input)
{
    std::string deep;
    for (int i = 0; i < 20; ++i)
        deep += "01 01 ";
    deep += "00";
    const BadCase cases[] = {
        {"empty", "", MalformedData},
        {"unknown-tag", "07", MalformedData},
        {"tag-FF", "FF", MalformedData},
        {"count-above-rest", "01 05 11 01", MalformedData},
        {"huge-count", "01 84 FF FF FF FF 00", MalformedData},
        {"huge-octet-string", "09 82 FF FF 00", MalformedData},
        {"indefinite-length", "09 80 00", MalformedData},
        {"length-of-five-bytes", "09 85 00 00 00 00 01 00", MalformedData},
        {"structure-missing-item", "02 02 11 01", MalformedData},
        {"short-date-time", "19 07 EA 0C", MalformedData},
        {"short-uint32", "06 00 01", MalformedData},
        {"bit-string-short", "04 11 FF FF", MalformedData},
        {"trailing-bytes", "11 01 00", MalformedData},
        {"compact-array-bad-description", "13 02 05 11 00", MalformedData},
        {"compact-array-short-contents", "13 11 05 01 02", MalformedData},
        {"too-deep", deep.c_str(), LimitExceeded},
    };
    for (const auto& c : cases) {
        Value v = Value::uint8(9);
        EXPECT_EQ(decode_value(hex(c.wire), v), c.expected) << c.name;
        EXPECT_EQ(v, Value::uint8(9)) << c.name << ": output touched on failure";
    }
}

TEST(ValueCodec, item_limit_is_enforced)
{
    DecodeLimits limits;
    limits.max_items = 3;
    Value v;
    EXPECT_EQ(decode_value(hex("01 02 11 01 11 02"), v, limits), Ok);
    EXPECT_EQ(decode_value(hex("01 03 11 01 11 02 11 03"), v, limits), LimitExceeded);
}

TEST(ValueCodec, hostile_100_byte_inputs_allocate_only_a_few_kilobytes)
{
    // Nested arrays each claiming the whole rest, long claimed strings, many empty structures.
    std::vector<Bytes> inputs;
    Bytes nested;
    for (int i = 0; i < 15; ++i) {
        nested.push_back(0x01);
        nested.push_back(static_cast<uint8_t>(98 - 2 * i));
    }
    nested.resize(100, 0x00);
    inputs.push_back(nested);
    Bytes flat{0x01, 0x62};
    flat.resize(100, 0x00);
    inputs.push_back(flat);
    Bytes structs{0x01, 0x31};
    for (int i = 0; i < 49; ++i) {
        structs.push_back(0x02);
        structs.push_back(0x00);
    }
    inputs.push_back(structs);
    Bytes claims{0x01, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
    claims.resize(100, 0x09);
    inputs.push_back(claims);

    for (const Bytes& in : inputs) {
        ASSERT_EQ(in.size(), 100u);
        Value v;
        g_allocated = 0;
        g_counting = true;
        const int rc = decode_value(in, v);
        g_counting = false;
        (void)rc;
        EXPECT_LT(g_allocated, 8u * 1024) << to_hex(in);
    }
}

TEST(Value, change_type_follows_variant_conversions)
{
    Value v = Value::uint32(5);
    ASSERT_EQ(v.change_type(DataType::UInt8), Ok);
    EXPECT_EQ(v, Value::uint8(5));

    v = Value::visible_string("5");
    ASSERT_EQ(v.change_type(DataType::UInt8), Ok);
    EXPECT_EQ(v, Value::uint8(5));

    v = Value::int32(-1);
    ASSERT_EQ(v.change_type(DataType::UInt16), Ok);
    EXPECT_EQ(v, Value::uint16(65535));

    v = Value::int32(-120);
    ASSERT_EQ(v.change_type(DataType::Int16), Ok);
    EXPECT_EQ(encode_value(v), hex("10 FF 88"));

    v = Value::float64(2.7);
    ASSERT_EQ(v.change_type(DataType::Int16), Ok);
    EXPECT_EQ(v, Value::int16(2));

    v = Value::uint32(7);
    ASSERT_EQ(v.change_type(DataType::Float32), Ok);
    EXPECT_EQ(encode_value(v), hex("17 40 E0 00 00"));

    v = Value::int32(42);
    ASSERT_EQ(v.change_type(DataType::VisibleString), Ok);
    EXPECT_EQ(encode_value(v), hex("0A 02 34 32"));

    v = Value::utf8_string("abc");
    ASSERT_EQ(v.change_type(DataType::VisibleString), Ok);
    EXPECT_EQ(v.type(), DataType::VisibleString);

    v = Value::int32(3);
    ASSERT_EQ(v.change_type(DataType::UInt64), Ok);
    EXPECT_EQ(encode_value(v), hex("15 00 00 00 00 00 00 00 03"));

    v = Value::octet_string({1, 2});
    EXPECT_EQ(v.change_type(DataType::Int8), InvalidParameter);
    EXPECT_EQ(v, Value::octet_string({1, 2}));
    v = Value::uint8(1);
    EXPECT_EQ(v.change_type(DataType::DateTime), InvalidParameter);
}

TEST(Value, factories_encode_as_the_notes_say)
{
    EXPECT_EQ(encode_value(Value::date_time(DateTime::make(2024, 3, 15, 12, 17, 45))),
              hex("19 07 E8 03 0F FF 0C 11 2D FF 80 00 00"));
    EXPECT_EQ(encode_value(Value::bit_string({0xA0}, 3)), hex("04 03 A0"));
    EXPECT_EQ(encode_value(Value::enumeration(2)), hex("16 02"));
    EXPECT_EQ(encode_value(Value::boolean(true)), hex("03 01"));
    EXPECT_EQ(encode_value(Value::structure({Value::int8(-1), Value::enumeration(30)})), hex("02 02 0F FF 16 1E"));
}

}  // namespace
