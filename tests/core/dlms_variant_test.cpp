#include "uspd_helper.h"

#include <QDateTime>

#include <gtest/gtest.h>

using dlms::DataType;
using dlms::Value;

TEST(QVariantToDlms, conversion_table)
{
    const QDateTime dt(QDate(2024, 3, 15), QTime(12, 17, 45));
    const struct {
        const char* name;
        QVariant in;
        uint8_t type;
        Value expected;
    } cases[] = {
        {"text to uint8", QVariant(QStringLiteral("5")), 17, Value::uint8(5)},
        {"int to int16", QVariant(-300), 16, Value::int16(-300)},
        {"int to int64", QVariant(-7), 20, Value::int64(-7)},
        {"uint to uint32", QVariant(4000000000u), 6, Value::uint32(4000000000u)},
        {"uint to uint16", QVariant(65535), 18, Value::uint16(65535)},
        {"bool", QVariant(true), 3, Value::boolean(true)},
        {"octets", QVariant(QByteArray("\x01\x02", 2)), 9, Value::octet_string({1, 2})},
        {"visible", QVariant(QStringLiteral("abc")), 10, Value::visible_string("abc")},
        {"utf8", QVariant(QStringLiteral("abc")), 12, Value::utf8_string("abc")},
        {"float64", QVariant(2.5), 24, Value::float64(2.5)},
        {"float32", QVariant(2.5), 23, Value::float32(2.5f)},
        {"date-time with its seconds", QVariant(dt), 25,
         Value::octet_string({0x07, 0xE8, 0x03, 0x0F, 0xFF, 0x0C, 0x11, 0x2D, 0xFF, 0x80, 0x00, 0x00})},
        {"date-time as its 12 bytes, deviation and status kept",
         QVariant(QByteArray::fromHex("07E8030F050C112D00FF8880")), 25,
         Value::octet_string({0x07, 0xE8, 0x03, 0x0F, 0x05, 0x0C, 0x11, 0x2D, 0x00, 0xFF, 0x88, 0x80})},
        {"uint64 beyond 2^53", QVariant(qulonglong(18446744073709551615ull)), 21,
         Value::uint64(18446744073709551615ull)},
        {"int64 minimum", QVariant(qlonglong(-9223372036854775807ll - 1)), 20,
         Value::int64(-9223372036854775807ll - 1)},
        {"int8 from signed text", QVariant(QStringLiteral("-128")), 15, Value::int8(-128)},
        {"enum", QVariant(qulonglong(3)), 22, Value::enumeration(3)},
        {"date", QVariant(QByteArray::fromHex("07EA0C0FFF")), 26, Value::date({0x07, 0xEA, 0x0C, 0x0F, 0xFF})},
        {"300 is no uint8: not cut to 44", QVariant(300), 17, Value()},
        {"-1 is no uint32", QVariant(-1), 6, Value()},
        {"text that is no number", QVariant(QStringLiteral("abc")), 17, Value()},
        {"date-time of 11 bytes", QVariant(QByteArray(11, '\x01')), 25, Value()},
        {"bit string has no conversion", QVariant(5), 4, Value()},
        {"null variant", QVariant(), 17, Value()},
    };
    for (const auto& c : cases) {
        const Value got = USPD_Helper::QVariant_to_DLMSVariant(c.in, c.type);
        EXPECT_EQ(got.type(), c.expected.type()) << c.name;
        EXPECT_TRUE(got == c.expected) << c.name << ": " << got.to_string();
    }
}
