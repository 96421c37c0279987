#include "common_functions.h"
#include "uspd_helper.h"

#include <gtest/gtest.h>

TEST(ServiceIdText, table_and_unknown_codes)
{
    EXPECT_EQ(service_id_to_string(192), "get");
    EXPECT_EQ(service_id_to_string(193), "set");
    EXPECT_EQ(service_id_to_string(195), "method");
    EXPECT_EQ(service_id_to_string(194), "");
    EXPECT_EQ(string_service_id_to_cmd("method"), 195);
    EXPECT_EQ(string_service_id_to_cmd("GET"), 0);
    EXPECT_EQ(string_service_id_to_cmd(""), 0);
}

TEST(DateTimeBytes, twelve_bytes_as_the_date_time_holds_them)
{
    const QDateTime dt(QDate(2024, 3, 15), QTime(12, 17, 45));
    EXPECT_EQ(get_byte_array_from_date_time(dt, true).toHex(' ').toUpper(),
              "07 E8 03 0F FF 0C 11 2D FF 80 00 00");
    EXPECT_EQ(get_byte_array_from_date_time(dt, false).toHex(' ').toUpper(),
              "07 E8 03 0F FF 0C 11 00 FF 80 00 00");
    EXPECT_TRUE(get_byte_array_from_date_time(QDateTime(), true).isEmpty());
    // A UTC date-time is taken as it stands, without conversion to local time.
    const QDateTime utc(QDate(2024, 1, 1), QTime(23, 0, 0), Qt::UTC);
    EXPECT_EQ(static_cast<uint8_t>(get_byte_array_from_date_time(utc, true)[5]), 23);
}

TEST(CalculateAddress, wraps_meter_numbers_into_16_to_16380)
{
    const struct { uint32_t meter; int32_t address; } cases[] = {
        {0, 16}, {16364, 16380}, {16365, 16}, {12345678, 6484}, {4294967295u, 5791},
    };
    for (const auto& c : cases)
        EXPECT_EQ(USPD_Helper::calculate_address(c.meter), c.address) << c.meter;
}

TEST(ObisFromText, groups_validity_and_partial_conversion)
{
    const struct {
        const char* text;
        bool ok;
        uint8_t groups[6];
    } cases[] = {
        {"0.0.1.0.0.255", true, {0, 0, 1, 0, 0, 255}},
        {"1.0.99.1.0", false, {0, 0, 0, 0, 0, 0}},
        {"1.0.x.1.0.255", false, {1, 0, 0, 0, 0, 0}},
        {"1.0.256.1.0.255", true, {1, 0, 0, 1, 0, 255}},
        {"1..99.1.0.255", false, {1, 0, 0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0, 0, 0}},
        {"1.2.3.4.5.6.7", false, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        bool ok = !c.ok;
        const OBIS o = USPD_Helper::OBIS_from_str_OBIS(QString::fromLatin1(c.text), &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        const uint8_t got[6] = {o.a, o.b, o.c, o.d, o.e, o.f};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(got[i], c.groups[i]) << c.text << " group " << i;
    }
    // Without the flag every group is converted on its own.
    const OBIS o = USPD_Helper::OBIS_from_str_OBIS(QStringLiteral("1.0.x.1.0.255"));
    EXPECT_EQ(o.d, 1);
    EXPECT_EQ(o.f, 255);
}

TEST(MeterNumberText, signed_parse_with_failure_report)
{
    const struct {
        const char* text;
        uint32_t value;
        bool ok;
    } cases[] = {
        {"12345678", 12345678u, true},
        {"  42abc", 42u, true},
        {"+7", 7u, true},
        {"-1", 4294967295u, true},
        {"2147483647", 2147483647u, true},
        {"-2147483648", 2147483648u, true},
        {"2147483648", 0u, false},
        {"99999999999999999999", 0u, false},
        {"abc", 0u, false},
        {"", 0u, false},
        {"-", 0u, false},
    };
    for (const auto& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(USPD_Helper::string_meter_number_to_uint32(std::string(c.text), &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(USPD_Helper::string_meter_number_to_uint32(QString::fromLatin1(c.text)), c.value) << c.text;
    }
}
