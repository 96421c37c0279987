// The meter link against what real meter firmware gets wrong: each quirk of the simulator hits
// one range read of the hour profile, between two clean reads of the same rows. The rows come
// through as the meter meant them, or the read ends with a clear status and log line; either
// way the session goes on.
#include "controller_fixture.h"
#include "sim_fixture.h"

#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"

namespace {

namespace cls = dlms::cosem_class;
const std::string kHourProfile = "1.0.99.1.0.255";
// GET answers of the connection: 1 capture objects, 2 the clean read, 3 the read with the quirk.
constexpr uint32_t kQuirkyAnswer = 3;

struct QuirkCase {
    const char* name;
    sim::FaultKind kind;
    bool rows_delivered;  // false: error_request with `error`, and the rows are not touched
    int error;
    const char* log_line;  // must appear once (nullptr: none needed)
    bool many_parts;       // the answer came in many segments or blocks
};

std::vector<std::string> texts(const std::vector<dlms::ProfileGenericObject::Row>& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (const dlms::Value& cell : row)
            line += cell.type() == dlms::DataType::DateTime ? cell.as_date_time().to_string() + "|"
                                                             : cell.to_string() + "|";
        out.push_back(line);
    }
    return out;
}

class Quirks : public ControllerTest, public ::testing::WithParamInterface<QuirkCase> {
protected:
    Outcome read_range()
    {
        Range_Descriptor r;
        r.from_value = TypedValue{25, QDateTime(QDate(2024, 3, 15), QTime(8, 0, 0))};
        r.to_value = TypedValue{25, QDateTime(QDate(2024, 3, 15), QTime(11, 0, 0))};
        return read(cls::ProfileGeneric, kHourProfile, 2, r);
    }
};

TEST_P(Quirks, rows_come_through_or_the_read_ends_with_a_clear_error)
{
    const QuirkCase& c = GetParam();
    SimulatedMeters meters{{SimMeter{7101, 0, dlms::Authentication::High, "12345678", {fault(c.kind, kQuirkyAnswer, 1)}}}};
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    ASSERT_EQ(connect_meter(meters.device(0), high_policy("7101")).back(), "state_changed(3)");
    ASSERT_EQ(read(cls::ProfileGeneric, kHourProfile, 3).code, 0);
    Outcome o = read_range();
    ASSERT_EQ(o.name, "object_read");
    ASSERT_EQ(o.code, 0);
    auto* profile = dynamic_cast<dlms::ProfileGenericObject*>(o.object);
    ASSERT_NE(profile, nullptr);
    const std::vector<std::string> clean = texts(profile->buffer());
    ASSERT_EQ(clean.size(), 4u);

    LogCapture log;
    o = read_range();
    EXPECT_EQ(meters.model(0).counters().faults, 1u);
    if (c.rows_delivered) {
        EXPECT_EQ(o.name, "object_read");
        EXPECT_EQ(o.code, 0);
        const std::vector<std::string> quirky = texts(profile->buffer());
        if (c.kind == sim::FaultKind::OddCaptureTimes) {
            ASSERT_EQ(quirky.size(), clean.size());
            for (std::size_t i = 0; i < clean.size(); ++i) {
                const dlms::DateTime t = profile->buffer()[i][0].as_date_time();
                EXPECT_EQ(t.deviation, 180);
                EXPECT_EQ(t.status, 0x80);
                // Same calendar time and values: only the unspecified fields and the flags differ.
                EXPECT_EQ(quirky[i], clean[i]);
            }
        } else {
            EXPECT_EQ(quirky, clean);
        }
    } else {
        EXPECT_EQ(o.name, "error_request");
        EXPECT_EQ(o.code, c.error);
        EXPECT_EQ(texts(profile->buffer()), clean);  // no made-up row, nothing half-stored
    }
    EXPECT_EQ(log.count(QStringLiteral("OK! But Need more data")) >= 5, c.many_parts);
    if (c.log_line != nullptr) {
        EXPECT_EQ(log.count(QString::fromLatin1(c.log_line)), 1) << log.lines().join('\n').toStdString();
    }

    // The session is still good.
    o = read_range();
    EXPECT_EQ(o.name, "object_read");
    EXPECT_EQ(texts(profile->buffer()), clean);
}

INSTANTIATE_TEST_SUITE_P(
    EachQuirk, Quirks,
    ::testing::Values(
        QuirkCase{"trailing_bytes", sim::FaultKind::TrailingBytes, true, 0,
                  "Meter 7101 object 7:1.0.99.1.0.255 index 2: 36 bytes after the value in the answer ignored", false},
        QuirkCase{"count_plus_one", sim::FaultKind::CountPlusOne, false, dlms::MalformedData, "Error occured. Malformed data", false},
        QuirkCase{"odd_capture_times", sim::FaultKind::OddCaptureTimes, true, 0, nullptr, false},
        QuirkCase{"small_blocks", sim::FaultKind::SmallBlocks, true, 0, nullptr, true},
        QuirkCase{"small_segments", sim::FaultKind::SmallSegments, true, 0, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
