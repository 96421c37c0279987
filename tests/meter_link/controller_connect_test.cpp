// Session establishment against simulated meters: authentication levels, wrong passwords, the
// state table and the order of the signals.
#include "controller_fixture.h"
#include "sim_fixture.h"

namespace {

using Strings = std::vector<std::string>;
const Strings kConnected{"client_busy(1)", "state_changed(2)", "state_changed(3)"};
const Strings kRefused{"client_busy(1)", "state_changed(2)", "state_changed(4)"};

struct AuthCase {
    const char* name;
    dlms::Authentication meter_auth;
    int32_t encrypt_type;
    uint8_t client_address;
    dlms::Authentication client_auth;
};

class ConnectWithAuthentication : public ControllerTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(ConnectWithAuthentication, connects_and_builds_the_client_of_the_level)
{
    const AuthCase& c = GetParam();
    // The meter offers larger frames than the service uses.
    SimulatedMeters meters({SimMeter{1001, 17, c.meter_auth}}, 128);
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    LogCapture log;
    EXPECT_EQ(connect_meter(meters.device(0), access("1001", c.encrypt_type, "12345678")), kConnected);
    EXPECT_EQ(controller.state(), DLMSControllerStates::ConnectedToMeter);
    ASSERT_NE(controller.client(), nullptr);
    const dlms::SessionSettings& s = controller.client()->settings();
    EXPECT_EQ(s.client_address, c.client_address);
    EXPECT_EQ(s.authentication, c.client_auth);
    EXPECT_EQ(s.server_logical, 1);
    EXPECT_EQ(s.server_physical, 17);
    dlms::Bytes address;
    ASSERT_TRUE(controller.client()->link().server_address().encode(address));
    EXPECT_EQ(dlms::to_hex(address), "02 23");
    EXPECT_EQ(controller.client()->link().parameters().max_info_tx, 110);
    EXPECT_EQ(controller.client()->link().parameters().max_info_rx, 110);
    EXPECT_TRUE(log.contains(c.client_auth == dlms::Authentication::High ? "with HIGH PASSWORD!"
                                                                          : "Connected to meter with LOW PASSWORD!"));
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ConnectWithAuthentication,
    ::testing::Values(AuthCase{"none", dlms::Authentication::None, 1, 16, dlms::Authentication::None},
                      AuthCase{"low", dlms::Authentication::Low, 0, 32, dlms::Authentication::Low},
                      AuthCase{"high", dlms::Authentication::High, 3, 48, dlms::Authentication::High}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

// "host:port" of a meter at an IPv6 address keeps the address's own colons.
TEST_F(ControllerTest, meter_at_an_ipv6_address_is_reached)
{
    SimulatedMeters meters({SimMeter{1002, 17, dlms::Authentication::High}}, 110, {}, QStringLiteral("::1"));
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    EXPECT_EQ(meters.device(0).channels.front().parameters, "::1:" + std::to_string(meters.port(0)));
    LogCapture log;
    EXPECT_EQ(connect_meter(meters.device(0), access("1002", 3, "12345678")), kConnected)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0);
}

struct WrongCase {
    const char* name;
    dlms::Authentication meter_auth;
    int32_t encrypt_type;
    std::vector<sim::FaultSpec> faults;
    const char* line;
};

class WrongPassword : public ControllerTest, public ::testing::WithParamInterface<WrongCase> {};

TEST_P(WrongPassword, ends_in_WrongMeterPassword_and_the_next_meter_is_served)
{
    const WrongCase& c = GetParam();
    SimulatedMeters meters({SimMeter{2001, 0, c.meter_auth, "12345678", c.faults}, SimMeter{2002}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    controller.set_wait_meter_timeout(2);
    LogCapture log;
    EXPECT_EQ(connect_meter(meters.device(0), access("2001", c.encrypt_type, "wrong")), kRefused);
    EXPECT_EQ(controller.state(), DLMSControllerStates::WrongMeterPassword);
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.line))) << log.lines().join('\n').toStdString();
    // Nothing else follows on its own: the refused session waits for the engine.
    const std::size_t after = signals_.names.size();
    run_for(2500);
    EXPECT_EQ(since(after), Strings{});
    EXPECT_EQ(connect_meter(meters.device(1), high_policy("2002")), kConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WrongPassword,
    ::testing::Values(
        WrongCase{"low_refused_in_the_aare", dlms::Authentication::Low, 0, {}, "Low Authentication failed. Error:"},
        WrongCase{"high_refused_in_pass_3", dlms::Authentication::High, 3, {}, "High Authentication failed."},
        WrongCase{"high_refused_whatever_the_password",
                  dlms::Authentication::High,
                  3,
                  {fault(sim::FaultKind::RefusePassword, 1)},
                  "High Authentication failed."}),
    [](const ::testing::TestParamInfo<WrongCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, meter_with_small_frames_keeps_its_own_limit)
{
    SimulatedMeters meters({SimMeter{3001}}, 64);
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    EXPECT_EQ(connect_meter(meters.device(0), high_policy("3001")), kConnected);
    auto* client = controller.client();
    EXPECT_EQ(client->link().parameters().max_info_tx, 64);
    EXPECT_EQ(client->link().parameters().max_info_rx, 64);
}

TEST_F(ControllerTest, reconnecting_runs_the_whole_state_sequence_again)
{
    SimulatedMeters meters({SimMeter{4001}, SimMeter{4002}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    EXPECT_EQ(connect_meter(meters.device(0), high_policy("4001")), kConnected);
    const std::size_t from = signals_.names.size();
    controller.reset_connection_from_meter(meters.device(0));
    EXPECT_EQ(since(from), Strings{"client_busy(0)"});
    // The reset leaves the state as it was.
    EXPECT_EQ(controller.state(), DLMSControllerStates::ConnectedToMeter);
    EXPECT_EQ(connect_meter(meters.device(1), high_policy("4002")), kConnected);
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).code, 0);
}

TEST_F(ControllerTest, reset_of_a_closed_transport_only_frees_the_client)
{
    SimulatedMeters meters({SimMeter{5001}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    EXPECT_EQ(connect_meter(meters.device(0), high_policy("5001")), kConnected);
    controller.reset_connection_from_meter(meters.device(0));
    LogCapture log;
    const std::size_t from = signals_.names.size();
    controller.reset_connection_from_meter(meters.device(0));
    EXPECT_EQ(since(from), Strings{"client_busy(0)"});
    EXPECT_TRUE(log.contains("Disconnecting from meter 5001"));
    EXPECT_FALSE(log.contains("Channel disconnected"));
}

TEST_F(ControllerTest, reset_while_connecting_ends_the_attempt_silently)
{
    SimulatedMeters meters({SimMeter{6001, 0, dlms::Authentication::High, "12345678",
                                     {fault(sim::FaultKind::Delay, 1, 1, 1500)}}});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    controller.set_wait_meter_timeout(5);
    controller.connect_to_meter(meters.device(0), high_policy("6001"));
    ASSERT_TRUE(signals_.wait_for_any({"state_changed(2)"}));
    controller.reset_connection_from_meter(meters.device(0));
    const std::size_t after = signals_.names.size();
    run_for(2500);
    EXPECT_EQ(since(after), Strings{});
}

TEST(ControllerSettings, answer_time_out_and_authentication_levels)
{
    DLMSController c;
    EXPECT_EQ(c.wait_meter_timeout_ms(), 3000u);
    c.set_wait_meter_timeout(0);
    EXPECT_EQ(c.wait_meter_timeout_ms(), 1000u);
    c.set_wait_meter_timeout(30);
    EXPECT_EQ(c.wait_meter_timeout_ms(), 30000u);
    EXPECT_EQ(c.EncryptTypes_to_DLMS_AUTHENTICATION(EncryptTypes::LowPassword), dlms::Authentication::Low);
    EXPECT_EQ(c.EncryptTypes_to_DLMS_AUTHENTICATION(EncryptTypes::HighPassword), dlms::Authentication::High);
    EXPECT_EQ(c.EncryptTypes_to_DLMS_AUTHENTICATION(static_cast<EncryptTypes>(1)), dlms::Authentication::None);
    EXPECT_EQ(c.state(), DLMSControllerStates::DisconnectedFromMeter);
    EXPECT_EQ(c.find_object_by_LN(QStringLiteral("0.0.1.0.0.255"), 8), nullptr);
}

}  // namespace
