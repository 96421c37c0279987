// Reads, writes and actions on an established session with a simulated meter, including block
// transfer, HDLC segmentation and requests that cannot be sent.
#include "controller_fixture.h"
#include "sim_fixture.h"

#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"

namespace {

namespace cls = dlms::cosem_class;
const std::string kHourProfile = "1.0.99.1.0.255";
const std::string kClock = "0.0.1.0.0.255";

class Requests : public ControllerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(meters.start()) << meters.error().toStdString();
        ASSERT_EQ(connect_meter(meters.device(0), high_policy("7001")).back(), "state_changed(3)");
    }

    // Was any frame of the meter a segment with more to follow (format A8)?
    static bool saw_segmented_answer(const LogCapture& log)
    {
        for (const QString& line : log.lines())
            if (line.startsWith(QStringLiteral("recieved from tcp hdlc address:")) && line.contains(QStringLiteral(" 7E A8 ")))
                return true;
        return false;
    }

    SimulatedMeters meters{{SimMeter{7001}}};
};

Range_Descriptor range(const QDateTime& from, const QDateTime& to, uint8_t to_type = 25)
{
    Range_Descriptor r;
    r.from_value = TypedValue{25, from};
    r.to_value = TypedValue{to_type, to};
    return r;
}

TEST_F(Requests, data_register_and_clock_are_read_into_their_objects)
{
    Outcome o = read(cls::Data, "0.0.96.1.0.255", 2);
    ASSERT_EQ(o.name, "object_read");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.object->attribute(2).to_string(), "7001");

    ASSERT_EQ(read(cls::Register, "1.0.1.8.0.255", 3).code, 0);
    o = read(cls::Register, "1.0.1.8.0.255", 2);
    ASSERT_EQ(o.code, 0);
    auto* reg = dynamic_cast<dlms::RegisterObject*>(o.object);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->unit(), 30);
    EXPECT_EQ(reg->value().type(), dlms::DataType::UInt32);

    o = read(cls::Clock, kClock, 2);
    ASSERT_EQ(o.code, 0);
    auto* clock = dynamic_cast<dlms::ClockObject*>(o.object);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->time().year, 2024);
    EXPECT_EQ(clock->time().month, 3);
    EXPECT_EQ(clock->time().day, 15);
    // The object stays in the session: a second request uses the same one.
    EXPECT_EQ(read(cls::Clock, kClock, 2).object, o.object);
}

TEST_F(Requests, hourly_profile_by_entry_and_by_range)
{
    ASSERT_EQ(read(cls::ProfileGeneric, kHourProfile, 3).code, 0);
    Outcome o = read(cls::ProfileGeneric, kHourProfile, 7);
    ASSERT_EQ(o.code, 0);
    auto* profile = dynamic_cast<dlms::ProfileGenericObject*>(o.object);
    ASSERT_NE(profile, nullptr);
    const uint32_t entries = profile->entries_in_use();
    ASSERT_GT(entries, 10u);
    ASSERT_FALSE(profile->capture_objects().empty());

    o = read(cls::ProfileGeneric, kHourProfile, 2, std::nullopt, Entry_Descriptor{entries - 1, 2, 0, 0});
    ASSERT_EQ(o.code, 0);
    ASSERT_EQ(profile->buffer().size(), 2u);
    EXPECT_EQ(profile->buffer()[0][0].type(), dlms::DataType::DateTime);
    EXPECT_EQ(profile->buffer()[0].size(), profile->capture_objects().size());

    const QDateTime from(QDate(2024, 3, 15), QTime(8, 0, 0));
    const QDateTime to(QDate(2024, 3, 15), QTime(11, 0, 0));
    o = read(cls::ProfileGeneric, kHourProfile, 2, range(from, to));
    ASSERT_EQ(o.code, 0);
    ASSERT_FALSE(profile->buffer().empty());
    for (const auto& row : profile->buffer()) {
        const dlms::DateTime t = row[0].as_date_time();
        EXPECT_EQ(t.day, 15);
        EXPECT_GE(t.hour, 8);
        EXPECT_LE(t.hour, 11);
    }
    // With both selectors the range wins.
    const std::size_t by_range = profile->buffer().size();
    o = read(cls::ProfileGeneric, kHourProfile, 2, range(from, to), Entry_Descriptor{1, 1, 0, 0});
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(profile->buffer().size(), by_range);
}

TEST_F(Requests, long_answers_come_in_blocks_and_segments_of_110_bytes)
{
    LogCapture log;
    const uint64_t blocks_before = meters.model(0).counters().get_blocks;
    ASSERT_EQ(read(cls::ProfileGeneric, kHourProfile, 3).code, 0);
    Outcome o = read(cls::ProfileGeneric, kHourProfile, 2, std::nullopt, Entry_Descriptor{1, 60, 0, 0});
    ASSERT_EQ(o.name, "object_read");
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(dynamic_cast<dlms::ProfileGenericObject*>(o.object)->buffer().size(), 60u);
    // The association's object list is long as well.
    o = read(cls::AssociationLn, "0.0.40.0.0.255", 2);
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(o.object->attribute(2).type(), dlms::DataType::Array);
    EXPECT_GT(meters.model(0).counters().get_blocks, blocks_before);
    EXPECT_TRUE(saw_segmented_answer(log));
    EXPECT_GT(log.count(QStringLiteral("OK! But Need more data")), 2);
}

TEST_F(Requests, write_and_actions_end_in_their_own_signals)
{
    auto* clock = object(cls::Clock, kClock);
    Outcome o = request([&] {
        controller.write_object(clock, 2, TypedValue{25, QDateTime(QDate(2024, 3, 15), QTime(12, 0, 0))});
    });
    EXPECT_EQ(o.name, "object_set");
    EXPECT_EQ(o.code, 0);
    o = request([&] { controller.do_action_for_object(clock, 6, TypedValue{16, 10}); });
    EXPECT_EQ(o.name, "object_action_done");
    EXPECT_EQ(o.code, 0);
    ASSERT_EQ(read(cls::Clock, kClock, 2).code, 0);
    const dlms::DateTime t = dynamic_cast<dlms::ClockObject*>(clock)->time();
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 10);

    auto* relay = object(cls::DisconnectControl, "0.0.96.3.10.255");
    o = request([&] { controller.do_action_for_object(relay, 1, TypedValue{15, 0}); });
    EXPECT_EQ(o.name, "object_action_done");
    EXPECT_FALSE(meters.model(0).relay_connected());
    // Without a parameter the method is invoked with none.
    o = request([&] { controller.do_action_for_object(relay, 2, std::nullopt); });
    EXPECT_EQ(o.name, "object_action_done");
    EXPECT_TRUE(meters.model(0).relay_connected());
}

TEST_F(Requests, write_in_several_frames_is_sent_one_frame_per_answer)
{
    LogCapture log;
    // 150 bytes do not fit one 110-byte frame; the meter takes both and refuses the type.
    auto* clock = object(cls::Clock, kClock);
    const Outcome o = request([&] { controller.write_object(clock, 2, TypedValue{9, QByteArray(150, '\x01')}); });
    EXPECT_EQ(o.name, "error_request");
    EXPECT_EQ(o.code, dlms::TypeUnmatched);
    EXPECT_EQ(log.count(QStringLiteral("Send next part of data")), 1);
    EXPECT_EQ(read(cls::Clock, kClock, 2).code, 0);
}

TEST_F(Requests, errors_of_the_meter_end_as_error_request)
{
    Outcome o = read(cls::Data, "0.0.96.1.99.255", 2);
    EXPECT_EQ(o.name, "error_request");
    EXPECT_EQ(o.code, dlms::ObjectUndefined);
    o = read(cls::Register, "0.0.96.1.0.255", 2);  // a data object asked for as a register
    EXPECT_EQ(o.name, "error_request");
    EXPECT_EQ(o.code, dlms::ObjectClassInconsistent);
    o = request([&] { controller.do_action_for_object(object(cls::Clock, kClock), 6, TypedValue{16, 5000}); });
    EXPECT_EQ(o.name, "error_request");
    EXPECT_EQ(o.code, dlms::OtherReason);
    EXPECT_EQ(read(cls::Data, "0.0.96.1.0.255", 2).code, 0);
}

struct NotSentCase {
    const char* name;
    std::function<void(DLMSController&, dlms::CosemObject*)> issue;
    const char* line;  // expected in the log, or empty
};

class RequestsNotSent : public Requests, public ::testing::WithParamInterface<NotSentCase> {};

TEST_P(RequestsNotSent, end_as_error_request_and_the_session_goes_on)
{
    LogCapture log;
    const std::size_t from = signals_.names.size();
    dlms::CosemObject* profile = object(cls::ProfileGeneric, kHourProfile);
    GetParam().issue(controller, profile);
    // Requests that were given the object own it now; the others leave it to us.
    std::unique_ptr<dlms::CosemObject> unused(controller.client()->objects().contains(profile) ? nullptr : profile);
    // Reported at once, without waiting for a time-out.
    ASSERT_EQ(since(from), std::vector<std::string>{"error_request(300)"});
    if (*GetParam().line != '\0') {
        EXPECT_TRUE(log.contains(QString::fromLatin1(GetParam().line))) << log.lines().join('\n').toStdString();
    }
    EXPECT_EQ(read(cls::Data, "0.0.96.1.0.255", 2).code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestsNotSent,
    ::testing::Values(
        NotSentCase{"no_object", [](DLMSController& c, dlms::CosemObject*) { c.read_object(nullptr, 2, {}, {}); }, ""},
        NotSentCase{"index_zero", [](DLMSController& c, dlms::CosemObject* p) { c.read_object(p, 0, {}, {}); }, ""},
        NotSentCase{"write_index_zero", [](DLMSController& c, dlms::CosemObject* p) { c.write_object(p, 0, {}); }, ""},
        NotSentCase{"action_without_object",
                    [](DLMSController& c, dlms::CosemObject*) { c.do_action_for_object(nullptr, 1, {}); }, ""},
        NotSentCase{"range_on_another_attribute",
                    [](DLMSController& c, dlms::CosemObject* p) {
                        c.read_object(p, 3, range(QDateTime::currentDateTime(), QDateTime::currentDateTime()), {});
                    },
                    "Need request rows by range but attribute index = 3 instead 2"},
        NotSentCase{"range_that_is_not_two_date_times",
                    [](DLMSController& c, dlms::CosemObject* p) {
                        c.read_object(p, 2, range(QDateTime::currentDateTime(), QDateTime::currentDateTime(), 9), {});
                    },
                    ""},
        NotSentCase{"entries_on_another_attribute",
                    [](DLMSController& c, dlms::CosemObject* p) { c.read_object(p, 5, {}, Entry_Descriptor{1, 2, 0, 0}); },
                    "Need request rows by entry but attribute index = 5 instead 2"}),
    [](const ::testing::TestParamInfo<NotSentCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, request_without_a_session_ends_as_error_request)
{
    const Outcome o = read(cls::Clock, kClock, 2);
    EXPECT_EQ(o.name, "error_request");
    EXPECT_EQ(o.code, dlms::WrongState);
    EXPECT_EQ(o.object, nullptr);
}

}  // namespace
