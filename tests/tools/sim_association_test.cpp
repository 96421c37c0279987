// Link and association as a meter does them: SNRM/UA negotiation, AARQ/AARE with each
// authentication, refusals with their diagnostics, DISC, several meters behind one port.
#include "dlms/cosem_data.h"
#include "dlms/error.h"
#include "dlms/xdlms.h"
#include "sim_fixture.h"

using namespace sim_test;
using dlms::Authentication;

namespace {

struct AuthCase {
    const char* name;
    Authentication auth;
};

class AssociationTest : public SimTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AssociationTest, associates_and_reads_the_meter_number)
{
    sim::SimulatorConfig c = test_config();
    c.authentication = GetParam().auth;
    start(c);
    auto cl = client(GetParam().auth);
    ASSERT_EQ(cl->open(port()), 0);
    auto& number = cl->object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
    ASSERT_EQ(cl->get(number, 2), 0);
    EXPECT_EQ(number.value().text(), "12345678");
    EXPECT_EQ(cl->disconnect(), 0);
    EXPECT_EQ(cl->reply().frame_kind(), dlms::FrameKind::UA);
    EXPECT_EQ(sim_->meter(0).counters().associations, 1u);
    EXPECT_EQ(sim_->meter(0).counters().auth_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(EachMechanism, AssociationTest,
                         ::testing::Values(AuthCase{"none", Authentication::None}, AuthCase{"low", Authentication::Low},
                                           AuthCase{"high", Authentication::High}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, wrong_low_password_is_refused_in_the_aare)
{
    sim::SimulatorConfig c = test_config();
    c.authentication = Authentication::Low;
    start(c);
    auto cl = client(Authentication::Low, "87654321");
    ASSERT_TRUE(cl->connect_tcp(port()));
    ASSERT_EQ(cl->snrm(), 0);
    EXPECT_EQ(cl->associate(), dlms::AuthenticationFailed);
    EXPECT_EQ(cl->session().aare().result, 1);  // rejected-permanent
    EXPECT_EQ(cl->session().aare().diagnostic, 13);  // authentication-failure
    EXPECT_EQ(sim_->meter(0).counters().auth_failures, 1u);
}

TEST_F(SimTest, wrong_high_password_fails_pass_3_and_is_logged_in_the_access_log)
{
    start(test_config());
    const uint32_t before = sim_->meter(0).table(sim::event_log_name(6))->entries_in_use();
    auto cl = client(Authentication::High, "wrong");
    ASSERT_TRUE(cl->connect_tcp(port()));
    ASSERT_EQ(cl->snrm(), 0);
    EXPECT_EQ(cl->associate(), dlms::AuthenticationFailed);
    // The AARE itself was accepted with "authentication required": the refusal is pass 3's.
    EXPECT_EQ(cl->session().aare().result, 0);
    EXPECT_EQ(cl->session().aare().diagnostic, 14);
    EXPECT_EQ(sim_->meter(0).counters().auth_failures, 1u);
    EXPECT_EQ(sim_->meter(0).table(sim::event_log_name(6))->entries_in_use(), before + 1);
}

TEST_F(SimTest, mechanism_other_than_the_meters_is_refused)
{
    // The meter wants high. No authentication from client 16 is its public association, which
    // public_association_reads_identification_only covers.
    start(test_config());
    struct Row {
        Authentication asked;
        uint8_t diagnostic;
    } rows[] = {{Authentication::Low, 11}};
    for (const Row& r : rows) {
        auto cl = client(r.asked);
        ASSERT_TRUE(cl->connect_tcp(port()));
        ASSERT_EQ(cl->snrm(), 0);
        EXPECT_EQ(cl->associate(), dlms::AuthenticationFailed);
        EXPECT_EQ(cl->session().aare().diagnostic, r.diagnostic);
    }
}

// Every client address has one association with one mechanism: 16 public without
// authentication, 32 with the password, 48 high. Anything else is refused in the AARE. The
// public association is there whatever the meter wants from the others.
TEST_F(SimTest, client_addresses_are_bound_to_their_associations)
{
    struct Row {
        Authentication meter;
        uint8_t client;
        Authentication asked;
        int rc;
        uint8_t result;
        uint8_t diagnostic;
    } rows[] = {
        {Authentication::None, 16, Authentication::None, 0, 0, 0},
        {Authentication::Low, 32, Authentication::Low, 0, 0, 0},
        {Authentication::High, 48, Authentication::High, 0, 0, 14},
        {Authentication::Low, 16, Authentication::Low, dlms::AuthenticationFailed, 1, 11},
        {Authentication::High, 16, Authentication::High, dlms::AuthenticationFailed, 1, 11},
        {Authentication::High, 32, Authentication::High, dlms::AuthenticationFailed, 1, 11},
        {Authentication::Low, 48, Authentication::Low, dlms::AuthenticationFailed, 1, 11},
        {Authentication::None, 32, Authentication::None, dlms::AuthenticationFailed, 1, 12},
        {Authentication::None, 48, Authentication::None, dlms::AuthenticationFailed, 1, 12},
        {Authentication::High, 16, Authentication::None, 0, 0, 0},
        {Authentication::Low, 16, Authentication::None, 0, 0, 0},
        {Authentication::None, 17, Authentication::None, dlms::AssociationRejected, 1, 1},
        {Authentication::High, 64, Authentication::High, dlms::AssociationRejected, 1, 1},
    };
    for (const Row& r : rows) {
        sim::SimulatorConfig c = test_config();
        c.authentication = r.meter;
        start(c);
        dlms::SessionSettings s = SimClient::settings(address(), r.asked, "12345678");
        s.client_address = r.client;
        SimClient cl(s);
        const std::string row = "client " + std::to_string(r.client) + " mechanism " +
                                std::to_string(static_cast<int>(r.asked));
        ASSERT_TRUE(cl.connect_tcp(port())) << row;
        ASSERT_EQ(cl.snrm(), 0) << row;
        EXPECT_EQ(cl.associate(), r.rc) << row;
        EXPECT_EQ(cl.session().aare().result, r.result) << row;
        EXPECT_EQ(cl.session().aare().diagnostic, r.diagnostic) << row;
        EXPECT_EQ(sim_->meter(0).counters().associations, r.rc == 0 ? 1u : 0u) << row;
        sim_.reset();
    }
}

// A meter that wants a password lets the public client read who it is, and nothing else.
TEST_F(SimTest, public_association_reads_identification_only)
{
    for (const Authentication meter : {Authentication::Low, Authentication::High}) {
        sim::SimulatorConfig c = test_config();
        c.authentication = meter;
        start(c);
        SimClient cl(SimClient::settings(address(), Authentication::None, ""));
        ASSERT_TRUE(cl.connect_tcp(port()));
        ASSERT_EQ(cl.snrm(), 0);
        ASSERT_EQ(cl.associate(), 0);
        struct Read {
            uint16_t class_id;
            const char* obis;
            int attribute;
            int rc;
        } reads[] = {
            {dlms::cosem_class::Data, "0.0.96.1.0.255", 2, 0},
            {dlms::cosem_class::Data, "0.0.42.0.0.255", 2, 0},
            {dlms::cosem_class::Clock, "0.0.1.0.0.255", 2, 0},
            {dlms::cosem_class::ProfileGeneric, "1.0.99.1.0.255", 7, dlms::ReadWriteDenied},
            {dlms::cosem_class::DisconnectControl, "0.0.96.3.10.255", 2, dlms::ReadWriteDenied},
            {dlms::cosem_class::AssociationLn, "0.0.40.0.0.255", 2, dlms::ReadWriteDenied},
        };
        for (const Read& r : reads) {
            auto object = dlms::create_object(r.class_id, r.obis);
            EXPECT_EQ(cl.get(*object, r.attribute), r.rc) << r.obis;
        }
        auto name = dlms::create_object(dlms::cosem_class::Data, "0.0.42.0.0.255");
        ASSERT_EQ(cl.get(*name, 2), 0);
        const dlms::Bytes expected{'S', 'I', 'M', '1', '2', '3', '4', '5', '6', '7', '8'};
        const dlms::Value value = name->attribute(2);
        EXPECT_EQ(value.bytes(), expected);
        auto clock = dlms::create_object(dlms::cosem_class::Clock, "0.0.1.0.0.255");
        ASSERT_EQ(cl.get(*clock, 2), 0);
        EXPECT_EQ(cl.set(*clock, 2, clock->attribute(2)), dlms::ReadWriteDenied);
        sim_.reset();
    }
}

// An I-frame longer than the information field agreed in the UA gets FRMR and is not taken.
TEST_F(SimTest, i_frame_longer_than_agreed_is_rejected_with_frmr)
{
    start(test_config());
    dlms::SessionSettings s = SimClient::settings(address(), Authentication::High, "12345678");
    s.hdlc.max_info_tx = s.hdlc.max_info_rx = 64;
    SimClient cl(s);
    ASSERT_TRUE(cl.connect_tcp(port()));
    ASSERT_EQ(cl.snrm(), 0);
    ASSERT_EQ(cl.session().link().parameters().max_info_tx, 64);
    cl.session().link().set_max_info_tx(110);  // the client ignores what it agreed to
    dlms::Frames frames;
    ASSERT_EQ(cl.session().aarq_request(frames), 0);
    ASSERT_EQ(frames.size(), 1u);  // one frame with more than 64 bytes of information
    EXPECT_EQ(cl.exchange(frames), dlms::RejectedFrame);
    EXPECT_EQ(sim_->meter(0).counters().associations, 0u);
    // After a new SNRM, a client that keeps to the agreement is served.
    ASSERT_EQ(cl.snrm(), 0);
    EXPECT_EQ(cl.associate(), 0);
}

TEST_F(SimTest, requests_are_refused_before_the_association_is_complete)
{
    start(test_config());
    auto cl = client();
    ASSERT_TRUE(cl->connect_tcp(port()));
    ASSERT_EQ(cl->snrm(), 0);
    const dlms::CosemRef clock{8, dlms::Obis(0, 0, 1, 0, 0, 255), 2};
    // No AARQ yet: the meter answers with an exception.
    EXPECT_EQ(cl->exchange(cl->session().link().i_frames(dlms::build_get_request(0xC1, clock))),
              dlms::ExceptionResponse);
    // AARE accepted, pass 3 not done: read-write-denied. (The client itself expects pass 3's
    // answer here, so it calls the reply unexpected; the meter's answer is what counts.)
    dlms::Frames frames;
    ASSERT_EQ(cl->session().aarq_request(frames), 0);
    ASSERT_EQ(cl->exchange(frames), 0);
    ASSERT_EQ(cl->session().parse_aare(cl->reply()), 0);
    ASSERT_TRUE(cl->session().hls_required());
    cl->exchange(cl->session().link().i_frames(dlms::build_get_request(0xC1, clock)));
    EXPECT_EQ(cl->reply().command(), dlms::apdu::GetResponse);
    EXPECT_EQ(cl->reply().result(), dlms::ReadWriteDenied);
}

TEST_F(SimTest, ua_states_at_most_110_bytes_or_what_the_client_asks)
{
    start(test_config());
    struct Row {
        uint16_t proposal;
        uint16_t expected;
    } rows[] = {{128, 110}, {2030, 110}, {64, 64}};
    for (const Row& r : rows) {
        dlms::SessionSettings s = SimClient::settings(address(), Authentication::High, "12345678");
        s.hdlc.max_info_tx = s.hdlc.max_info_rx = r.proposal;
        SimClient cl(s);
        ASSERT_TRUE(cl.connect_tcp(port()));
        ASSERT_EQ(cl.snrm(), 0);
        EXPECT_EQ(cl.session().link().parameters().max_info_tx, r.expected) << r.proposal;
        EXPECT_EQ(cl.session().link().parameters().max_info_rx, r.expected) << r.proposal;
        ASSERT_EQ(cl.associate(), 0);
    }
}

TEST_F(SimTest, disc_ends_the_link_and_a_second_disc_gets_dm)
{
    start(test_config());
    auto cl = open_client();
    ASSERT_EQ(cl->disconnect(), 0);
    EXPECT_EQ(cl->reply().frame_kind(), dlms::FrameKind::UA);
    ASSERT_EQ(cl->disconnect(), 0);
    EXPECT_EQ(cl->reply().frame_kind(), dlms::FrameKind::DM);
}

TEST_F(SimTest, meters_behind_one_port_are_told_apart_by_hdlc_address)
{
    sim::SimulatorConfig c = test_config(3);
    c.shared_port = true;
    start(c);
    ASSERT_EQ(port(0), port(2));
    for (std::size_t i = 0; i < 3; ++i) {
        auto cl = open_client(i);
        auto& number = cl->object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
        ASSERT_EQ(cl->get(number, 2), 0);
        EXPECT_EQ(number.value().text(), std::to_string(12345678 + i));
    }
    // Nobody on the line has address 16: the frame is ignored, as on an RS-485 bus.
    SimClient stranger(SimClient::settings(16, Authentication::High, "12345678"), 300);
    ASSERT_TRUE(stranger.connect_tcp(port()));
    EXPECT_EQ(stranger.snrm(), kTimedOut);
}

TEST_F(SimTest, default_hdlc_address_is_computed_from_the_meter_number)
{
    struct Row {
        uint32_t number;
        uint16_t address;
    } rows[] = {{0, 16}, {16364, 16380}, {16365, 16}, {12345678, 6484}, {4294967295u, 5791}};
    for (const Row& r : rows)
        EXPECT_EQ(sim::default_address(r.number), r.address) << r.number;
}

}  // namespace
