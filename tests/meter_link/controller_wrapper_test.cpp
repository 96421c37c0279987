// Meters that speak the TCP wrapper: the same client session as over HDLC, against simulated
// meters, and a scripted peer whose broken frames must close the connection.
#include "controller_fixture.h"
#include "sim_fixture.h"

#include "dlms/error.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

using Strings = std::vector<std::string>;
const Strings kWrapperConnected{"client_busy(1)", "state_changed(2)", "state_changed(3)"};

struct WrapperAuthCase {
    const char* name;
    dlms::Authentication meter_auth;
    int32_t encrypt_type;
    uint8_t client_wport;
};

class WrapperConnect : public ControllerTest, public ::testing::WithParamInterface<WrapperAuthCase> {};

TEST_P(WrapperConnect, associates_without_a_link_and_reads_over_the_wrapper)
{
    const WrapperAuthCase& c = GetParam();
    SimulatedMeters meters({SimMeter{3001, 0, c.meter_auth}}, 110, {}, QStringLiteral("127.0.0.1"), true);
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    LogCapture log;
    EXPECT_EQ(connect_meter(meters.device(0), access("3001", c.encrypt_type, "12345678")), kWrapperConnected)
        << log.lines().join('\n').toStdString();
    ASSERT_NE(controller.client(), nullptr);
    const dlms::SessionSettings& s = controller.client()->settings();
    EXPECT_EQ(s.framing, dlms::Framing::Wrapper);
    EXPECT_EQ(s.client_address, c.client_wport);
    EXPECT_EQ(s.server_wport, 1);
    EXPECT_FALSE(log.contains("SNRMRequest()"));
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0);
    EXPECT_EQ(meters.model(0).counters().associations, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, WrapperConnect,
    ::testing::Values(WrapperAuthCase{"none", dlms::Authentication::None, 1, 16},
                      WrapperAuthCase{"low", dlms::Authentication::Low, 0, 32},
                      WrapperAuthCase{"high", dlms::Authentication::High, 3, 48}),
    [](const ::testing::TestParamInfo<WrapperAuthCase>& info) { return std::string(info.param.name); });

// A whole profile comes in GET blocks bounded by the meter's PDU size: no segmentation needed.
TEST_F(ControllerTest, wrapper_meter_gives_a_profile_in_blocks)
{
    SimulatedMeters meters({SimMeter{3002}}, 110, {}, QStringLiteral("127.0.0.1"), true);
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    ASSERT_EQ(connect_meter(meters.device(0), high_policy("3002")), kWrapperConnected);
    EXPECT_EQ(read(dlms::cosem_class::ProfileGeneric, "1.0.99.1.0.255", 3).code, 0);
    Entry_Descriptor entries;
    entries.from_entry = 1;
    entries.to_entry = 48;
    EXPECT_EQ(read(dlms::cosem_class::ProfileGeneric, "1.0.99.1.0.255", 2, std::nullopt, entries).code, 0);
    EXPECT_GT(meters.model(0).counters().get_blocks, 0u);
}

TEST_F(ControllerTest, wrapper_meter_with_a_wrong_password_is_refused)
{
    SimulatedMeters meters({SimMeter{3003}}, 110, {}, QStringLiteral("127.0.0.1"), true);
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    EXPECT_EQ(connect_meter(meters.device(0), high_policy("3003", "wrong")),
              (Strings{"client_busy(1)", "state_changed(2)", "state_changed(4)"}));
}

// Answers every whole wrapper frame it receives with the next scripted bytes.
class ScriptedWrapperPeer : public QObject {
public:
    explicit ScriptedWrapperPeer(std::vector<dlms::Bytes> answers) : answers_(std::move(answers))
    {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            peer_ = server_.nextPendingConnection();
            connect(peer_, &QTcpSocket::readyRead, this, [this] { on_bytes(); });
            connect(peer_, &QTcpSocket::disconnected, this, [this] { closed_ = true; });
        });
    }
    bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
    uint16_t port() const { return server_.serverPort(); }
    bool closed() const { return closed_; }

private:
    void on_bytes()
    {
        rx_.append(peer_->readAll());
        while (rx_.size() >= 8) {
            const int length = (static_cast<uint8_t>(rx_.at(6)) << 8) | static_cast<uint8_t>(rx_.at(7));
            if (rx_.size() < 8 + length)
                return;
            rx_.remove(0, 8 + length);
            if (next_ < answers_.size()) {
                const dlms::Bytes& a = answers_[next_++];
                peer_->write(reinterpret_cast<const char*>(a.data()), static_cast<qint64>(a.size()));
            }
        }
    }

    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
    QByteArray rx_;
    std::vector<dlms::Bytes> answers_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

dlms::Bytes bytes_of(const char* hex_text)
{
    dlms::Bytes out;
    EXPECT_TRUE(dlms::from_hex(hex_text, out)) << hex_text;
    return out;
}

// Accepted, no authentication, server max PDU 0x0400 (hand-built, as in the session tests),
// behind a wrapper header from wPort 1 to client wPort 16.
const char* const kWrappedAareNone =
    "00 01 00 01 00 10 00 2B 61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE 10 04 0E "
    "08 00 06 5F 1F 04 00 00 1E 5D 04 00 00 07";

struct BrokenFrameCase {
    const char* name;
    const char* answer;  // to the GET that follows the association
    const char* line;    // what the log says
};

class WrapperBrokenFrame : public ControllerTest, public ::testing::WithParamInterface<BrokenFrameCase> {};

TEST_P(WrapperBrokenFrame, is_refused_with_a_clear_error_and_the_connection_closed)
{
    const BrokenFrameCase& c = GetParam();
    ScriptedWrapperPeer peer({bytes_of(kWrappedAareNone), bytes_of(c.answer)});
    ASSERT_TRUE(peer.listen());
    controller.set_wait_meter_timeout(1);
    DeviceDescription meter = tcp_meter("3100", peer.port(), "17");
    meter.channels.front().connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_WRAPPER);
    ASSERT_EQ(connect_meter(meter, access("3100", 1, "")), kWrapperConnected);
    LogCapture log;
    const Outcome outcome = read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2);
    EXPECT_EQ(outcome.name, "no_meter_answer");
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.line))) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(run_until([&] { return peer.closed(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WrapperBrokenFrame,
    ::testing::Values(
        BrokenFrameCase{"wrong_version", "00 02 00 01 00 10 00 05 C4 01 C1 00 00", "wrapper version is not 0x0001"},
        BrokenFrameCase{"no_apdu", "00 01 00 01 00 10 00 00", "wrapper frame without an APDU"},
        // One byte above the 0x0400 the AARE stated.
        BrokenFrameCase{"oversize", "00 01 00 01 00 10 04 01 C4 01 C1 00", "longer than the negotiated PDU size"},
        // The bytes the header announces never come.
        BrokenFrameCase{"length_above_the_bytes", "00 01 00 01 00 10 00 20 C4 01 C1 00 06 00 00 27 10",
                        "Timer wait meter answer timeout!"}),
    [](const ::testing::TestParamInfo<BrokenFrameCase>& info) { return std::string(info.param.name); });

}  // namespace
