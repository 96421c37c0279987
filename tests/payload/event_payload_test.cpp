// Event-log payloads: common head and the four tail layouts.
#include "test_support.h"
#include "varnok5_from_profile_generic_creator.h"

namespace {
const QString kTime = QStringLiteral("01.03.2024 12:00:00");

class EventPayloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        expect_host_zone_utc();
        install_log_capture();
        clear_captured_logs();
    }

    QByteArray generate(int log, const QStringList& cells, int64_t index, std::size_t capture_count = 0)
    {
        const std::string table = "0.0.99.98." + std::to_string(log) + ".255";
        const std::vector<dlms::CaptureObject> capture(capture_count ? capture_count
                                                                     : static_cast<std::size_t>(cells.size()));
        return creator.generate_profile_varnok5("12345678", table, cells, capture, index);
    }

    Varnok5FromProfileGenericCreator creator;
};
} // namespace

TEST_F(EventPayloadTest, recorded_layouts)
{
    struct Case {
        int log;
        QStringList cells;
        int64_t index;
        const char* payload;
    };
    const Case cases[] = {
        {0, {kTime, "7", "2300", "12", "4"}, 49, "4F 03 12 00 00 00 00 04 65 E1 ED 70 07 08 FC 00 0C"},
        {1, {kTime, "14"}, 0, "4F 00 01 01 00 00 00 0E 65 E1 ED 70 0E"},
        {5, {kTime, "3", "1", "2", "9"}, 17, "4F 01 12 05 00 00 00 09 65 E1 ED 70 03 01 02"},
        {3, {kTime, "-1", "300", "5"}, 50, "4F 03 23 03 00 00 00 05 65 E1 ED 70 FF 2C"},
        // Not numbers: zero in every field; fractions and negatives are no unsigned numbers.
        {0, {kTime, "x", "-5", "12.5", "-1"}, 1, "4F 00 12 00 00 00 00 00 65 E1 ED 70 00 00 00 00 00"},
        {0, {kTime, "-1", "70000", "65535"}, 2, "4F 00 23 00 00 00 FF FF 65 E1 ED 70 FF 11 70 FF FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(hex(generate(c.log, c.cells, c.index)), c.payload);
    }
}

TEST_F(EventPayloadTest, every_log_has_its_number_layout_and_debug_line)
{
    struct Case {
        int log;
        int length;
        const char* debug; // "" for the Prog log, which writes none
    };
    const Case cases[] = {
        {0, 17, "Generating varnok5 for U events"},   {1, 13, "Generating varnok5 for I events"},
        {2, 13, "Generating varnok5 for Rele events"}, {3, 14, ""},
        {4, 13, "Generating varnok5 for Ext events"},  {5, 15, "Generating varnok5 for Com events"},
        {6, 15, "Generating varnok5 for Access events"}, {7, 13, "Generating varnok5 for Diagnos events"},
        {8, 13, "Generating varnok5 for Tg Pow events"}, {9, 13, "Generating varnok5 for Quality events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        clear_captured_logs();
        const QByteArray payload = generate(c.log, {kTime, "1", "2", "3", "4"}, 0);
        ASSERT_EQ(payload.size(), c.length);
        EXPECT_EQ(static_cast<uint8_t>(payload[0]), 0x4F);
        EXPECT_EQ(static_cast<int>(payload[3]), c.log);
        EXPECT_EQ(hex(payload.mid(4, 4)), "00 00 00 04"); // the last cell, before the time
        const std::vector<std::string> logs = captured_logs();
        ASSERT_FALSE(logs.empty());
        if (c.debug[0]) {
            EXPECT_EQ(logs.front(), std::string("DEBUG: ") + c.debug);
        }
        EXPECT_EQ(logs.back(), "DEBUG: Preparing varnok5. Index send: 0 Index head: 1 dt: 1709305200");
    }
}

TEST_F(EventPayloadTest, rows_that_cannot_fill_their_layout_give_no_payload)
{
    // Cell count differs from the capture objects.
    EXPECT_TRUE(generate(1, {kTime, "14"}, 0, 3).isEmpty());
    // Fewer cells than the layout reads: no payload rather than made-up fields.
    EXPECT_TRUE(generate(0, {kTime, "1", "2"}, 0).isEmpty());
    EXPECT_TRUE(generate(5, {kTime, "1", "2"}, 0).isEmpty());
    EXPECT_TRUE(generate(3, {kTime, "1"}, 0).isEmpty());
    EXPECT_TRUE(generate(1, {kTime}, 0).isEmpty());
    // Exactly enough cells: the last one is written twice.
    EXPECT_EQ(hex(generate(3, {kTime, "1", "2"}, 0)), "4F 00 01 03 00 00 00 02 65 E1 ED 70 01 02");
}
