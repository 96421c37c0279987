// Packed OBIS codes, index headers, 32-bit values and capture times: the pieces of every payload.
#include "DLMS_obis_pack.h"
#include "test_support.h"
#include "uspd_helper.h"
#include "varnok5_from_profile_generic_creator.h"

namespace {
struct PackCase {
    const char* obis;
    const char* packed;
    int length;
};

const PackCase kPackCases[] = {
    {"1.0.1.8.0.255", "81 88", 2},
    {"1.0.32.7.0.255", "A0 78", 2},
    {"0.0.96.11.0.255", "E0 B0", 2},
    {"0.0.1.0.0.255", "81 00", 2},
    {"1.0.1.8.1.255", "81 89", 2},
    {"1.0.1.29.0.255", "48 01 1D 00", 4},   // D above 15
    {"1.0.128.8.0.255", "48 80 08 00", 4},  // C above 127
    {"1.2.1.8.0.255", "4A 01 08 00", 4},    // B not 0
    {"1.0.1.8.0.101", "01 00 01 08 00 65", 6}, // F not 255
    {"0.9.1.0.0.255", "00 09 01 00 00 FF", 6}, // B above 7
};

std::string text(const OBIS& o)
{
    return std::to_string(o.a) + "." + std::to_string(o.b) + "." + std::to_string(o.c) + "." + std::to_string(o.d)
        + "." + std::to_string(o.e) + "." + std::to_string(o.f);
}
} // namespace

TEST(ObisPack, writes_the_shortest_form_and_reads_it_back)
{
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(c.obis);
        bool ok = false;
        const OBIS obis = USPD_Helper::OBIS_from_str_OBIS(QString::fromLatin1(c.obis), &ok);
        ASSERT_TRUE(ok);
        uint8_t out[6] = {};
        const int written = VarnokAdd_OBIS(out, &obis);
        EXPECT_EQ(written, c.length);
        EXPECT_EQ(hex(QByteArray(reinterpret_cast<const char*>(out), written)), c.packed);

        const QByteArray packed = bytes(c.packed);
        OBIS back;
        EXPECT_EQ(VarnokGet_OBIS(reinterpret_cast<const uint8_t*>(packed.constData()), &back), c.length);
        EXPECT_EQ(text(back), c.obis);
        EXPECT_TRUE(cmp_full_OBIS_obj(&back, &obis));
    }
}

TEST(ObisPack, unpacking_with_the_wrong_marker_bits_gives_all_zeros)
{
    const OBIS zero;
    const OBIS from16 = OBIS_up16(0x0001);      // bit 7 of byte 0 clear
    const OBIS from32 = OBIS_up32(0x00000081);  // 2-byte marker
    const OBIS from48 = OBIS_up48(0x0000000041); // 4-byte marker
    EXPECT_TRUE(cmp_full_OBIS_obj(&from16, &zero));
    EXPECT_TRUE(cmp_full_OBIS_obj(&from32, &zero));
    EXPECT_TRUE(cmp_full_OBIS_obj(&from48, &zero));
}

TEST(ObisPack, six_byte_form_writes_a_unchanged_though_readers_take_six_bits)
{
    const OBIS wide{65, 9, 1, 0, 0, 255};
    uint8_t out[6] = {};
    ASSERT_EQ(VarnokAdd_OBIS(out, &wide), 6);
    EXPECT_EQ(out[0], 65);
    EXPECT_EQ(OBIS_p48(&wide) & 0xFF, 1u);
    // 65 has the 4-byte marker: such a code cannot be read back.
    OBIS back;
    EXPECT_EQ(VarnokGet_OBIS(out, &back), 4);
}

TEST(ObisPack, comparison_ignores_f_only_in_the_short_compare)
{
    const OBIS x{1, 0, 1, 8, 0, 255};
    const OBIS y{1, 0, 1, 8, 0, 101};
    EXPECT_TRUE(cmp_OBIS_obj(&x, &y));
    EXPECT_FALSE(cmp_full_OBIS_obj(&x, &y));
}

TEST(PayloadPrimitives, index_header_carries_12_bits_of_index_and_4_of_head)
{
    struct Case {
        uint16_t send_index;
        uint16_t head_value;
        const char* bytes;
    };
    const Case cases[] = {
        {0, 1, "00 01"},     {17, 18, "01 12"},   {100, 101, "06 45"},
        {4095, 4096, "FF F0"}, {4096 & 0xFFFF, 4097, "00 01"}, {0xFFFF, 0, "FF F0"}, // index -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.send_index);
        QByteArray out;
        EXPECT_EQ(Varnok5FromProfileGenericCreator::VarnokAdd_index_header(out, c.head_value, c.send_index), 2);
        EXPECT_EQ(hex(out), c.bytes);
    }
}

TEST(PayloadPrimitives, values_are_big_endian)
{
    QByteArray out;
    EXPECT_EQ(Varnok5FromProfileGenericCreator::VarnokAdd_OBIS_valU32(out, 1234567), 4);
    EXPECT_EQ(hex(out), "00 12 D6 87");
}

TEST(PayloadPrimitives, capture_time_patterns_and_two_digit_years)
{
    install_log_capture();
    const QDateTime expected(QDate(2024, 3, 1), QTime(12, 0, 0));
    for (const char* text : {"01.03.2024 12:00:00", "01/03/2024 12:00:00", "01/03/24 12:00:00"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Varnok5FromProfileGenericCreator::parse_date_time_from_string(QString::fromLatin1(text)), expected);
    }
    // The form of our own cell text, read digit by digit, must agree with Qt's format parser.
    const struct {
        const char* text;
        QDateTime expected;
    } fixed_form[] = {
        {"29.02.2024 23:59:59", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59))},
        {"31.12.1999 00:00:00", QDateTime(QDate(1999, 12, 31), QTime(0, 0, 0))},
        {"29.02.2023 12:00:00", QDateTime()},
        {"31.04.2024 12:00:00", QDateTime()},
        {"01.03.2024 24:00:00", QDateTime()},
        {"01.03.2024 12:60:00", QDateTime()},
        {"01.13.2024 12:00:00", QDateTime()},
        {"00.03.2024 12:00:00", QDateTime()},
        {"1.03.2024 12:00:00", QDateTime()},
        {"01.03.2024 12:00:001", QDateTime()},
        {"01.03.2024T12:00:00", QDateTime()},
        {"", QDateTime()},
    };
    for (const auto& c : fixed_form) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        const QDateTime parsed = Varnok5FromProfileGenericCreator::parse_date_time_from_string(text);
        EXPECT_EQ(parsed, c.expected);
        EXPECT_EQ(parsed, QDateTime::fromString(text, QStringLiteral("dd.MM.yyyy hh:mm:ss")));
    }
    // Seconds a meter leaves unspecified are the full minute; any other field left out is no time.
    EXPECT_EQ(Varnok5FromProfileGenericCreator::parse_date_time_from_string(QStringLiteral("01.03.2024 12:05:**")),
              QDateTime(QDate(2024, 3, 1), QTime(12, 5, 0)));
    EXPECT_FALSE(Varnok5FromProfileGenericCreator::parse_date_time_from_string(QStringLiteral("01.03.2024 12:**:**"))
                     .isValid());
    clear_captured_logs();
    EXPECT_FALSE(Varnok5FromProfileGenericCreator::parse_date_time_from_string(QStringLiteral("**.03.2024 12:00:00"))
                     .isValid());
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"DEBUG: Can't parse date time! String time: **.03.2024 12:00:00"});
}

TEST(PayloadPrimitives, payload_time_is_local_seconds_plus_offset)
{
    expect_host_zone_utc();
    install_log_capture();
    Varnok5FromProfileGenericCreator creator;
    const std::vector<dlms::CaptureObject> clock_only(1);
    struct Case {
        const char* capture_time;
        int offset;
        const char* time_bytes;
    };
    const Case cases[] = {
        {"01.03.2024 12:00:00", 10800, "65 E1 ED 70"},  // 1709305200
        {"01.03.2024 12:00:00", 0, "65 E1 C3 40"},
        {"01/03/24 12:00:00", 10800, "65 E1 ED 70"},
        {"01.03.2024 12:00:00", -7200, "65 E1 A7 20"},
        {"not a time", 10800, "00 00 00 00"}, // unknown time is sent as 0, never as a made-up one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture_time);
        creator.set_time_zone_uspd(c.offset);
        const QByteArray payload = creator.generate_profile_varnok5(
            "1", "1.0.99.1.0.255", QStringList{QString::fromLatin1(c.capture_time)}, clock_only, 0);
        ASSERT_EQ(payload.size(), 7);
        EXPECT_EQ(hex(payload.mid(3)), c.time_bytes);
    }
}
