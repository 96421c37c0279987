// Clock correction after a clock read: nothing, a shift, or setting the clock, by the difference.
#include "clock.h"
#include "test_support.h"
#include "varnok5_from_clock_creator.h"

#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"

#include <optional>

namespace {
const QDateTime kMeterTime(QDate(2024, 3, 1), QTime(12, 0, 0));

class ClockCreatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_log_capture();
        clear_captured_logs();
        record(&creator, emitted);
        EXPECT_EQ(clock_object.set_attribute(2, dlms::Value::date_time(dlms::DateTime::make(2024, 3, 1, 12, 0, 0))), 0);
    }

    // The meter is `diff_ms` ahead of the host (negative: behind).
    bool read_clock(qint64 diff_ms, uint8_t index = 2)
    {
        clock.set(kMeterTime.addMSecs(-diff_ms));
        return creator.create_varnok5(&clock_object, meter("1"), read_script(8, "0.0.1.0.0.255", index), true);
    }

    ManualClock clock;
    Varnok5FromClockCreator creator{clock};
    dlms::ClockObject clock_object;
    Emitted emitted;
};
} // namespace

TEST_F(ClockCreatorTest, correction_by_size_and_sign_of_the_difference)
{
    struct Case {
        qint64 diff_ms; // meter minus host
        std::optional<int> shift;
        bool set;
    };
    const Case cases[] = {
        {-3000, std::nullopt, false},  {3000, std::nullopt, false},   {5000, std::nullopt, false},
        {-5000, std::nullopt, false},  {-5001, 5, false},             {5001, -5, false},
        {-120000, 120, false},         {120000, -120, false},         {899999, -899, false},
        {-899999, 899, false},         {900000, std::nullopt, true},  {-900000, std::nullopt, true},
        {-86400000, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diff_ms);
        emitted.forced.clear();
        EXPECT_FALSE(read_clock(c.diff_ms));
        if (!c.shift && !c.set) {
            EXPECT_TRUE(emitted.forced.empty());
            continue;
        }
        ASSERT_EQ(emitted.forced.size(), 1u);
        const MeterExchangeScript& forced = emitted.forced[0];
        EXPECT_EQ(forced.class_id, 8);
        EXPECT_EQ(forced.obis, "0.0.1.0.0.255");
        EXPECT_EQ(forced.script_id, 7u);
        ASSERT_TRUE(forced.value);
        if (c.shift) {
            EXPECT_EQ(forced.service_id, DLMS_COMMAND_METHOD);
            EXPECT_EQ(forced.index, 6);
            EXPECT_EQ(forced.value->var_type, 16);
            EXPECT_EQ(forced.value->val.toInt(), *c.shift);
        } else {
            EXPECT_EQ(forced.service_id, DLMS_COMMAND_SET);
            EXPECT_EQ(forced.index, 2);
            EXPECT_EQ(forced.value->var_type, 9);
            // The host's time at the moment of the read, with seconds.
            const QDateTime now = kMeterTime.addMSecs(-c.diff_ms);
            const char fields[] = {char(now.date().year() >> 8), char(now.date().year() & 0xFF),
                                   char(now.date().month()), char(now.date().day()), char(0xFF),
                                   char(now.time().hour()), char(now.time().minute()), char(now.time().second()),
                                   char(0xFF), char(0x80), 0, 0};
            const QByteArray expected(fields, sizeof fields);
            EXPECT_EQ(hex(forced.value->val.toByteArray()), hex(expected));
        }
    }
}

TEST_F(ClockCreatorTest, log_lines_of_each_outcome)
{
    read_clock(-3000);
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"DEBUG: No need correction time for meter 1 Difference: 3000 msec"});

    clear_captured_logs();
    read_clock(-120000);
    ASSERT_EQ(captured_logs().size(), 2u);
    EXPECT_EQ(captured_logs()[0], "INFO: Current date time: 01.03.2024 12:02:00 , Meter date time: "
                                  "01.03.2024 12:00:00 Difference: 120 seconds");
    EXPECT_EQ(captured_logs()[1], "INFO: Correction time for meter 1");

    clear_captured_logs();
    read_clock(900000);
    ASSERT_EQ(captured_logs().size(), 2u);
    EXPECT_EQ(captured_logs()[1], "INFO: Set time for meter 1");
}

TEST_F(ClockCreatorTest, other_attributes_classes_and_objects_change_nothing)
{
    EXPECT_FALSE(read_clock(-120000, 3));
    EXPECT_FALSE(creator.create_varnok5(&clock_object, meter("1"), read_script(1, "0.0.1.0.0.255", 2), true));
    dlms::DataObject not_a_clock(dlms::Obis(0, 0, 1, 0, 0, 255));
    clear_captured_logs();
    EXPECT_FALSE(creator.create_varnok5(&not_a_clock, meter("42"), read_script(8, "0.0.1.0.0.255", 2), true));
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"WARNING: Can't dynamic cast to clock object! Meter: 42"});
    EXPECT_TRUE(emitted.forced.empty());
}

TEST_F(ClockCreatorTest, meter_time_without_calendar_fields_is_logged_and_not_corrected)
{
    dlms::ClockObject unset;
    dlms::DateTime t = dlms::DateTime::make(2024, 3, 1, 12, 0, 0);
    t.month = dlms::DateTime::kUnspecified;
    ASSERT_EQ(unset.set_attribute(2, dlms::Value::date_time(t)), 0);
    clear_captured_logs();
    EXPECT_FALSE(creator.create_varnok5(&unset, meter("1"), read_script(8, "0.0.1.0.0.255", 2), true));
    EXPECT_TRUE(emitted.forced.empty());
    ASSERT_EQ(captured_logs().size(), 1u);
    EXPECT_EQ(captured_logs()[0].rfind("WARNING: Can't compare clock of meter 1", 0), 0u);
}
