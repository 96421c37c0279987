// Each fault a meter can be told to show, as a client sees it on the wire.
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/error.h"
#include "sim_fixture.h"

using namespace sim_test;

namespace {

constexpr int kShortWait = 500;  // for answers that must not come; their absence is what is tested

class FaultTest : public SimTest {
protected:
    void start_with(const char* fault)
    {
        sim::SimulatorConfig c = test_config();
        sim::FaultSpec f;
        std::string error;
        ASSERT_TRUE(sim::parse_fault(fault, f, error)) << error;
        c.faults = {f};
        start(c);
    }
    dlms::DataObject& number(SimClient& cl) { return cl.object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255"); }
    // Sends a GET of the meter number and returns whatever bytes come back.
    dlms::Bytes raw_answer_to_get(SimClient& cl)
    {
        dlms::Frames frames;
        EXPECT_EQ(cl.session().get_request(number(cl), 2, frames), 0);
        cl.send(frames.at(0));
        return cl.read_raw(200);
    }
    uint64_t faults() { return sim_->meter(0).counters().faults; }
};

dlms::ParseStatus parse(const dlms::Bytes& wire)
{
    dlms::HdlcFrame f;
    std::size_t consumed = 0;
    dlms::ParseStatus st = dlms::ParseStatus::Discard;
    for (std::size_t off = 0; off < wire.size() && st == dlms::ParseStatus::Discard; off += std::max<std::size_t>(consumed, 1))
        st = dlms::parse_frame(wire, off, f, consumed);
    return st;
}

TEST_F(FaultTest, no_answer_from_the_start_leaves_the_client_alone)
{
    start_with("no_answer");
    auto cl = client();
    cl->set_timeout(kShortWait);
    ASSERT_TRUE(cl->connect_tcp(port()));
    EXPECT_EQ(cl->snrm(), kTimedOut);
    EXPECT_TRUE(cl->connected());
    EXPECT_EQ(faults(), 1u);
}

TEST_F(FaultTest, no_answer_to_one_request_only)
{
    start_with("no_answer,from=4,count=1");  // UA, AARE and pass 4 are frames 1 to 3
    auto cl = open_client();
    cl->set_timeout(kShortWait);
    EXPECT_EQ(cl->get(number(*cl), 2), kTimedOut);
    EXPECT_EQ(faults(), 1u);
}

TEST_F(FaultTest, delayed_answer_still_arrives_whole)
{
    start_with("delay,delay_ms=300,from=2");
    auto cl = open_client();
    ASSERT_EQ(cl->get(number(*cl), 2), 0);
    EXPECT_EQ(number(*cl).value().text(), "12345678");
    EXPECT_EQ(faults(), 3u);  // AARE, pass 4, the GET answer
}

TEST_F(FaultTest, drop_closes_the_connection_mid_exchange)
{
    start_with("drop,from=4");
    auto cl = open_client();
    EXPECT_EQ(cl->get(number(*cl), 2), kConnectionLost);
    EXPECT_TRUE(cl->wait_closed(20000));
    EXPECT_EQ(faults(), 1u);
}

TEST_F(FaultTest, garbage_instead_of_a_frame)
{
    start_with("garbage,from=4,count=1");
    auto cl = open_client();
    const dlms::Bytes wire = raw_answer_to_get(*cl);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x7E), 0);
    EXPECT_EQ(faults(), 1u);
}

TEST_F(FaultTest, corrupted_fcs_makes_the_frame_unusable)
{
    start_with("corrupt_fcs,from=4,count=1");
    auto cl = open_client();
    dlms::Bytes wire = raw_answer_to_get(*cl);
    ASSERT_GE(wire.size(), 10u);
    EXPECT_EQ(wire.front(), 0x7E);
    EXPECT_EQ(wire.back(), 0x7E);
    EXPECT_NE(parse(wire), dlms::ParseStatus::Frame);
    wire[wire.size() - 2] ^= 0xFF;  // only the FCS was touched
    EXPECT_EQ(parse(wire), dlms::ParseStatus::Frame);
}

TEST_F(FaultTest, truncated_frame_never_completes)
{
    start_with("truncate,from=4,count=1");
    auto cl = open_client();
    const dlms::Bytes wire = raw_answer_to_get(*cl);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.front(), 0x7E);
    EXPECT_EQ(parse(wire), dlms::ParseStatus::NeedMore);
}

TEST_F(FaultTest, refused_password_fails_the_first_association_only)
{
    for (auto auth : {dlms::Authentication::Low, dlms::Authentication::High}) {
        sim::SimulatorConfig c = test_config();
        c.authentication = auth;
        sim::FaultSpec f;
        f.kind = sim::FaultKind::RefusePassword;
        f.count = 1;
        c.faults = {f};
        start(c);
        auto cl = client(auth);
        ASSERT_TRUE(cl->connect_tcp(port()));
        ASSERT_EQ(cl->snrm(), 0);
        EXPECT_EQ(cl->associate(), dlms::AuthenticationFailed);  // right password, refused
        EXPECT_EQ(cl->associate(), 0);
        EXPECT_EQ(sim_->meter(0).counters().auth_failures, 1u);
    }
}

TEST_F(FaultTest, rejected_method_gets_the_configured_result)
{
    start_with("reject_method,from=2,count=1,result=250");
    auto cl = open_client();  // pass 3 is a method call too, and is never rejected
    auto& relay = cl->object<dlms::DisconnectControlObject>(dlms::cosem_class::DisconnectControl, "0.0.96.3.10.255");
    const dlms::Value zero = dlms::DisconnectControlObject::method_parameter();
    EXPECT_EQ(cl->action(relay, 1, &zero), 0);
    EXPECT_EQ(cl->action(relay, 2, &zero), dlms::OtherReason);
    EXPECT_EQ(cl->action(relay, 2, &zero), 0);
    ASSERT_EQ(cl->get(relay, 2), 0);
    EXPECT_TRUE(relay.output_state());
}

TEST_F(FaultTest, faults_apply_to_the_meters_configured_with_them)
{
    sim::SimulatorConfig c = test_config(2);
    sim::MeterOverride silent;
    sim::FaultSpec f;
    silent.faults = std::vector<sim::FaultSpec>{f};
    c.meter_list = {silent, sim::MeterOverride()};
    start(c);
    auto quiet = client(dlms::Authentication::High, "12345678", 0);
    quiet->set_timeout(kShortWait);
    ASSERT_TRUE(quiet->connect_tcp(port(0)));
    EXPECT_EQ(quiet->snrm(), kTimedOut);
    auto fine = open_client(1);
    EXPECT_EQ(fine->get(number(*fine), 2), 0);
}

}  // namespace
