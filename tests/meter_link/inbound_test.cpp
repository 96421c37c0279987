// Meters that call in: the registry identifies each caller over the public association, keeps
// one connection per meter and lends it to the meter link; callers that are no meter of the
// gray list, that stay silent or that come in too great a number are closed and logged.
#include "controller_fixture.h"
#include "inbound_connections.h"

#include "sim_log.h"
#include "sim_simulator.h"

#include <QTcpSocket>

#include <map>
#include <string>

namespace {

// Simulated meters that dial `port` on loopback, frozen in time like the other fixtures.
std::unique_ptr<sim::Simulator> calling_meters(uint16_t port, std::vector<uint32_t> numbers, bool wrapper = false)
{
    sim::SimulatorConfig config;
    config.call_in = QStringLiteral("127.0.0.1:%1").arg(port);
    config.wrapper = wrapper;
    config.speed = 0;
    (void)sim::parse_start_time(QStringLiteral("2024-03-15T12:17:45"), config.start_time);
    config.history_days = 3;
    config.log_level = 0;
    config.password = "12345678";
    for (uint32_t n : numbers) {
        sim::MeterOverride o;
        o.number = n;
        config.meter_list.push_back(o);
    }
    sim::log::set_level(0);
    auto simulator = std::make_unique<sim::Simulator>(std::move(config));
    QString error;
    EXPECT_TRUE(simulator->start(error)) << error.toStdString();
    return simulator;
}

DeviceDescription inbound_meter(const std::string& id, bool wrapper = false)
{
    Channel channel;
    channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_INBOUND);
    channel.physical_address = "16383";  // all-station: the entry gives no address
    channel.parameters = wrapper ? "wrapper" : "hdlc";
    return DeviceDescription{id, {channel}};
}

class InboundTest : public ControllerTest {
protected:
    void SetUp() override
    {
        registry_ = std::make_unique<InboundConnections>(limits_);
        QString error;
        ASSERT_TRUE(registry_->listen(QStringLiteral("127.0.0.1:0"), error)) << error.toStdString();
        InboundConnections::set_current(registry_.get());
        connect_counter_ = QObject::connect(registry_.get(), &InboundConnections::meter_connected, registry_.get(),
                                            [this](const std::string& id) { called_in_.push_back(id); });
    }
    void TearDown() override { InboundConnections::set_current(nullptr); }

    bool wait_called_in(std::size_t count) { return run_until([&] { return called_in_.size() >= count; }); }

    InboundLimits limits_;
    std::unique_ptr<InboundConnections> registry_;
    std::vector<std::string> called_in_;
    QMetaObject::Connection connect_counter_;
};

TEST_F(InboundTest, caller_is_identified_by_its_serial_number_and_polled_over_its_connection)
{
    registry_->set_meters({"4001"});
    auto meters = calling_meters(registry_->port(), {4001});
    ASSERT_TRUE(wait_called_in(1));
    EXPECT_EQ(called_in_.front(), "4001");
    ASSERT_EQ(registry_->connections().size(), 1u);
    EXPECT_EQ(registry_->connections().front().meter_id, "4001");
    EXPECT_EQ(registry_->unidentified(), 0);
    // Two sessions one after the other over the one connection the modem keeps open.
    for (int session = 1; session <= 2; ++session) {
        ASSERT_EQ(connect_meter(inbound_meter("4001"), high_policy("4001")),
                  (std::vector<std::string>{"client_busy(1)", "state_changed(2)", "state_changed(3)"}))
            << "session " << session;
        EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0) << "session " << session;
        EXPECT_TRUE(registry_->connections().front().in_use);
        controller.reset_connection_from_meter(inbound_meter("4001"));
        EXPECT_FALSE(registry_->connections().front().in_use);
    }
    EXPECT_EQ(meters->meter(0).counters().associations, 3u);  // public once, then two sessions
    EXPECT_EQ(registry_->connections().size(), 1u);
}

TEST_F(InboundTest, wrapper_caller_is_identified_and_polled_with_the_wrapper)
{
    limits_.framing = dlms::Framing::Wrapper;
    SetUp();
    registry_->set_meters({"4002"});
    auto meters = calling_meters(registry_->port(), {4002}, true);
    ASSERT_TRUE(wait_called_in(1));
    ASSERT_EQ(connect_meter(inbound_meter("4002", true), high_policy("4002")),
              (std::vector<std::string>{"client_busy(1)", "state_changed(2)", "state_changed(3)"}));
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0);
}

// The listener speaks the wrapper, the meter HDLC: it ignores the wrapper request, and is asked
// again in HDLC once a third of the time to identify has passed; its sessions then run in the
// framing of its entry.
TEST_F(InboundTest, caller_that_does_not_answer_the_listeners_framing_is_identified_in_the_other)
{
    limits_.framing = dlms::Framing::Wrapper;
    limits_.identify_ms = 3000;
    SetUp();
    registry_->set_meters({"4007"});
    LogCapture log;
    auto meters = calling_meters(registry_->port(), {4007});
    ASSERT_TRUE(wait_called_in(1));
    EXPECT_TRUE(log.contains("no answer in wrapper, trying HDLC")) << "identified without the other framing?";
    EXPECT_EQ(registry_->refused_total(), 0u);
    ASSERT_EQ(connect_meter(inbound_meter("4007"), high_policy("4007")),
              (std::vector<std::string>{"client_busy(1)", "state_changed(2)", "state_changed(3)"}));
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0);
}

TEST_F(InboundTest, meter_whose_connection_is_down_is_no_answer_at_once)
{
    registry_->set_meters({"4003"});
    LogCapture log;
    // As for a TCP meter that refuses the connection.
    EXPECT_EQ(connect_meter(inbound_meter("4003"), high_policy("4003")),
              (std::vector<std::string>{"client_busy(0)", "no_meter_answer"}));
    EXPECT_TRUE(log.contains("Meter has not called in"));
}

TEST_F(InboundTest, caller_that_is_not_in_the_gray_list_is_closed_and_logged_with_its_address)
{
    registry_->set_meters({"4004"});
    LogCapture log;
    auto meters = calling_meters(registry_->port(), {4999});
    ASSERT_TRUE(run_until([&] { return log.contains("not a meter of the gray list"); }));
    EXPECT_TRUE(log.contains("Inbound connection from 127.0.0.1:"));
    EXPECT_TRUE(called_in_.empty());
    EXPECT_TRUE(registry_->connections().empty());
}

TEST_F(InboundTest, second_connection_of_a_meter_replaces_the_first)
{
    registry_->set_meters({"4005"});
    LogCapture log;
    auto first = calling_meters(registry_->port(), {4005});
    ASSERT_TRUE(wait_called_in(1));
    const QString first_peer = registry_->connections().front().peer;
    auto second = calling_meters(registry_->port(), {4005});
    ASSERT_TRUE(wait_called_in(2));
    ASSERT_EQ(registry_->connections().size(), 1u);
    EXPECT_NE(registry_->connections().front().peer, first_peer);
    EXPECT_TRUE(log.contains("replaced by one from"));
}

TEST_F(InboundTest, silent_callers_are_bounded_in_number_and_in_time)
{
    limits_.identify_ms = 500;
    limits_.max_unidentified = 2;
    SetUp();
    LogCapture log;
    std::vector<std::unique_ptr<QTcpSocket>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::make_unique<QTcpSocket>());
        callers.back()->connectToHost(QStringLiteral("127.0.0.1"), registry_->port());
    }
    ASSERT_TRUE(run_until([&] { return registry_->refused_total() == 1; }));
    EXPECT_TRUE(log.contains("too many connections waiting for identification"));
    EXPECT_LE(registry_->unidentified(), 2);
    ASSERT_TRUE(run_until([&] { return registry_->unidentified() == 0; }));
    EXPECT_TRUE(log.contains("not identified in time"));
    ASSERT_TRUE(run_until([&] {
        for (const auto& c : callers)
            if (c->state() != QAbstractSocket::UnconnectedState)
                return false;
        return true;
    }));
}

// Every caller ends up accepted or refused for one reason, in the totals the service status and
// the metrics show: a meter of the gray list, one that is not, a caller that babbles, one that
// hangs up, and silent ones beyond the bound and past the time.
TEST_F(InboundTest, callers_are_counted_as_accepted_or_refused_by_reason)
{
    limits_.identify_ms = 1500;
    limits_.max_unidentified = 2;
    SetUp();
    std::map<std::string, int> signalled;
    QObject::connect(registry_.get(), &InboundConnections::caller_refused, registry_.get(),
                     [&signalled](InboundRefusal reason) { ++signalled[refusal_name(reason)]; });
    const auto refused = [this](InboundRefusal reason) { return registry_->refused_total(reason); };
    registry_->set_meters({"4006"});

    auto known = calling_meters(registry_->port(), {4006});
    ASSERT_TRUE(wait_called_in(1));
    EXPECT_EQ(registry_->accepted_total(), 1u);
    EXPECT_EQ(registry_->refused_total(), 0u);

    {
        // It dials again a second after each close: one refusal is enough.
        auto stranger = calling_meters(registry_->port(), {4998});
        ASSERT_TRUE(run_until([&] { return refused(InboundRefusal::UnknownMeter) >= 1; }));
    }
    // A call of its that was still being identified when it went counts as hung up: from here on
    // the counts are taken as differences.
    ASSERT_TRUE(run_until([&] { return registry_->unidentified() == 0; }));
    const uint64_t strangers = refused(InboundRefusal::UnknownMeter);
    const uint64_t hung_up_before = refused(InboundRefusal::HungUp);
    EXPECT_EQ(refused(InboundRefusal::Failed), 0u);

    QTcpSocket babbler;
    babbler.connectToHost(QStringLiteral("127.0.0.1"), registry_->port());
    ASSERT_TRUE(babbler.waitForConnected(5000));
    // Bytes that are no frame of either framing, on and on: the other framing is tried, then it fails.
    ASSERT_TRUE(run_until([&] {
        if (babbler.state() == QAbstractSocket::ConnectedState)
            babbler.write(QByteArray(1000, 'x'));
        return refused(InboundRefusal::Failed) == 1;
    }));

    QTcpSocket quitter;
    quitter.connectToHost(QStringLiteral("127.0.0.1"), registry_->port());
    ASSERT_TRUE(run_until([&] { return registry_->unidentified() == 1; }));
    quitter.abort();
    ASSERT_TRUE(run_until([&] { return refused(InboundRefusal::HungUp) == hung_up_before + 1; }));

    // Three silent callers with room for two: one is closed at once, the others when their time is up.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QStringLiteral("127.0.0.1"), registry_->port());
    }
    ASSERT_TRUE(run_until([&] { return refused(InboundRefusal::Timeout) == 2; }));
    EXPECT_EQ(refused(InboundRefusal::TooMany), 1u);

    EXPECT_EQ(registry_->accepted_total(), 1u);
    EXPECT_EQ(refused(InboundRefusal::UnknownMeter), strangers);
    EXPECT_EQ(registry_->refused_total(), strangers + hung_up_before + 5);
    EXPECT_EQ(signalled, (std::map<std::string, int>{{"failed", 1},
                                                     {"hung_up", static_cast<int>(hung_up_before) + 1},
                                                     {"timeout", 2},
                                                     {"too_many", 1},
                                                     {"unknown_meter", static_cast<int>(strangers)}}));
    EXPECT_EQ(registry_->unidentified(), 0);
    ASSERT_EQ(registry_->connections().size(), 1u);
    EXPECT_EQ(registry_->connections().front().meter_id, "4006");
}

}  // namespace
