// A meter that does not answer, drops the line or talks nonsense costs its answer time-out (and
// the polls that follow it) and ends in no_meter_answer; the next meter is then served normally.
#include "controller_fixture.h"
#include "sim_fixture.h"

#include <QTcpServer>

namespace {

namespace cls = dlms::cosem_class;
using Strings = std::vector<std::string>;
using sim::FaultKind;

// Frames of the meter, counted from 1 on each connection: 1 UA, 2 AARE, 3 pass 4, 4 first GET.
struct FaultCase {
    const char* name;
    sim::FaultSpec fault;
    bool during_request;  // else during the connection
};

class MeterFaults : public ControllerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MeterFaults, end_in_no_meter_answer_and_the_next_meter_is_served)
{
    const FaultCase& c = GetParam();
    SimulatedMeters meters({SimMeter{8001, 0, dlms::Authentication::High, "12345678", {c.fault}}, SimMeter{8002}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    controller.set_wait_meter_timeout(2);
    // As the polling engine does: the next meter is asked for from inside the report.
    const DeviceDescription next = meters.device(1);
    QObject::connect(&controller, &DLMSController::no_meter_answer, &controller,
                     [&](const DeviceDescription&) { controller.connect_to_meter(next, high_policy("8002")); });

    const std::size_t from = signals_.names.size();
    controller.connect_to_meter(meters.device(0), high_policy("8001"));
    if (c.during_request) {
        ASSERT_TRUE(signals_.wait_for_any({"state_changed(3)"}, from)) << signals_.joined();
        const std::size_t before_read = signals_.names.size();
        controller.read_object(object(cls::Clock, "0.0.1.0.0.255"), 2, {}, {});
        ASSERT_TRUE(signals_.wait_for_any({"state_changed(3)"}, before_read)) << signals_.joined();
        EXPECT_EQ(since(before_read),
                  (Strings{"client_busy(0)", "no_meter_answer", "client_busy(1)", "state_changed(2)", "state_changed(3)"}));
    } else {
        ASSERT_TRUE(signals_.wait_for_any({"state_changed(3)"}, from)) << signals_.joined();
        EXPECT_EQ(since(from), (Strings{"client_busy(1)", "state_changed(2)", "client_busy(0)", "no_meter_answer",
                                        "client_busy(1)", "state_changed(2)", "state_changed(3)"}));
    }
    const Outcome o = read(cls::Data, "0.0.96.1.0.255", 2);
    EXPECT_EQ(o.name, "object_read");
    EXPECT_EQ(o.object->attribute(2).to_string(), "8002");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MeterFaults,
    ::testing::Values(FaultCase{"no_ua", fault(FaultKind::NoAnswer, 1), false},
                      FaultCase{"no_aare", fault(FaultKind::NoAnswer, 2), false},
                      FaultCase{"line_dropped_at_the_ua", fault(FaultKind::Drop, 1), false},
                      FaultCase{"garbage_for_the_aare", fault(FaultKind::Garbage, 2), false},
                      FaultCase{"corrupt_pass_4", fault(FaultKind::CorruptFcs, 3), false},
                      FaultCase{"half_a_ua", fault(FaultKind::Truncate, 1), false},
                      FaultCase{"no_answer_to_a_get", fault(FaultKind::NoAnswer, 4), true},
                      FaultCase{"line_dropped_during_a_get", fault(FaultKind::Drop, 4), true},
                      FaultCase{"garbage_for_a_get", fault(FaultKind::Garbage, 4), true},
                      FaultCase{"answer_later_than_every_poll", fault(FaultKind::Delay, 4, 0, 7000), true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// One frame lost, corrupted or late, once the meter has answered: a time-out later the meter is
// polled, sends that frame again, and the connection or the read goes on.
class OneBadFrame : public ControllerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OneBadFrame, costs_one_time_out_and_the_exchange_goes_on)
{
    const FaultCase& c = GetParam();
    LogCapture log;
    SimulatedMeters meters({SimMeter{8001, 0, dlms::Authentication::High, "12345678", {c.fault}}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    controller.set_wait_meter_timeout(1);
    const std::size_t from = signals_.names.size();
    controller.connect_to_meter(meters.device(0), high_policy("8001"));
    ASSERT_TRUE(signals_.wait_for_any({"state_changed(3)", "no_meter_answer"}, from)) << signals_.joined();
    EXPECT_EQ(since(from), (Strings{"client_busy(1)", "state_changed(2)", "state_changed(3)"}));
    const Outcome clock = read(cls::Clock, "0.0.1.0.0.255", 2);
    EXPECT_EQ(clock.name, "object_read");
    // A copy that was only late comes after its repeat and is dropped; the next read is clean.
    const Outcome number = read(cls::Data, "0.0.96.1.0.255", 2);
    ASSERT_EQ(number.name, "object_read");
    EXPECT_EQ(number.object->attribute(2).to_string(), "8001");
    EXPECT_TRUE(log.contains("polling it again, try 1 of 2")) << log.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OneBadFrame,
    ::testing::Values(FaultCase{"aare_lost", fault(FaultKind::NoAnswer, 2, 1), false},
                      FaultCase{"pass_4_corrupted", fault(FaultKind::CorruptFcs, 3, 1), false},
                      FaultCase{"garbage_for_a_get", fault(FaultKind::Garbage, 4, 1), true},
                      FaultCase{"half_an_answer", fault(FaultKind::Truncate, 4, 1), true},
                      FaultCase{"answer_later_than_the_time_out", fault(FaultKind::Delay, 4, 1, 1500), true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, refused_tcp_connection_is_no_answer)
{
    uint16_t closed = 0;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        closed = s.serverPort();
    }
    LogCapture log;
    EXPECT_EQ(connect_meter(tcp_meter("9001", closed, "17"), high_policy("9001")),
              (Strings{"client_busy(0)", "no_meter_answer"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Connection error! Connect TCP error: Connection refused")))
        << log.lines().join('\n').toStdString();
}

struct ChannelCase {
    const char* name;
    DeviceDescription meter;
    MeterAccessPolicy policy;
    Strings expected;
    const char* line;
};

class UnusableChannel : public ControllerTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(UnusableChannel, is_reported_as_no_answer_without_touching_the_meter)
{
    const ChannelCase& c = GetParam();
    // The meter the channels point at; none of these attempts may reach it.
    SimulatedMeters meters({SimMeter{9100}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    DeviceDescription meter = c.meter;
    for (Channel& ch : meter.channels)
        if (ch.connection_type == static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC))
            ch.parameters = "127.0.0.1:" + std::to_string(meters.port(0));
    controller.set_wait_meter_timeout(1);
    LogCapture log;
    EXPECT_EQ(connect_meter(meter, c.policy), c.expected);
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.line))) << log.lines().join('\n').toStdString();
    EXPECT_EQ(meters.model(0).counters().links, 0u);
    EXPECT_EQ(meters.model(0).counters().frames_in, 0u);
}

DeviceDescription with_address(const std::string& address)
{
    return tcp_meter("9100", 1, address);
}

DeviceDescription rs485(const std::string& parameters)
{
    Channel ch;
    ch.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::RS485);
    ch.physical_address = "17";
    ch.parameters = parameters;
    return DeviceDescription{"9100", {ch}};
}

const MeterAccessPolicy kPolicy = high_policy("9100");
const Strings kNoAnswer{"no_meter_answer"};

INSTANTIATE_TEST_SUITE_P(
    Channels, UnusableChannel,
    ::testing::Values(
        ChannelCase{"address_that_is_no_number", with_address("abc"), kPolicy, kNoAnswer, "Wrong physical address: abc"},
        ChannelCase{"empty_address", with_address(""), kPolicy, kNoAnswer, "Wrong physical address:"},
        ChannelCase{"address_beyond_32_bits", with_address("2147483648"), kPolicy, kNoAnswer,
                    "Wrong physical address: 2147483648"},
        ChannelCase{"address_with_trailing_text", with_address("17x"), kPolicy, kNoAnswer, "Wrong physical address: 17x"},
        ChannelCase{"negative_address", with_address("-5"), kPolicy, kNoAnswer, "Wrong physical address: -5"},
        ChannelCase{"address_zero", with_address("0"), kPolicy, kNoAnswer, "Wrong physical address: 0"},
        ChannelCase{"address_beyond_hdlc", with_address("70000"), kPolicy, kNoAnswer, "Wrong physical address: 70000"},
        ChannelCase{"no_channel", DeviceDescription{"9100", {}}, kPolicy, kNoAnswer, "No channel"},
        ChannelCase{"rs485_with_two_fields", rs485("9600:1"), kPolicy, kNoAnswer,
                    "Can't connect to meter 9100 via RS485. No need parameters. Parameters: 9600:1"},
        ChannelCase{"unknown_transport",
                    [] {
                        DeviceDescription d = with_address("17");
                        d.channels[0].connection_type = 7;
                        return d;
                    }(),
                    kPolicy, kNoAnswer, "Unknown connection type: 7"},
        ChannelCase{"policy_without_credentials", with_address("17"), MeterAccessPolicy{"9100", 5, {}},
                    Strings{"client_busy(0)", "no_meter_answer"}, "No security_list in meter policy! Meter id: 9100 policy_id: 5"}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

}  // namespace
