// The objects the service works with: clock (read, set, shift_time), relay methods, the change of
// the high-level secret, and the results a meter gives for what it does not have.
#include "dlms/cosem_association_ln.h"
#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/error.h"
#include "dlms/xdlms.h"
#include "sim_fixture.h"

using namespace sim_test;
using dlms::Value;

namespace {

sim::LocalSeconds start_time()
{
    return sim::from_civil(sim::Civil{2024, 3, 1, 12, 30, 0});
}

class ObjectsTest : public SimTest {
protected:
    sim::LocalSeconds read_clock(SimClient& cl)
    {
        auto& clock = cl.object<dlms::ClockObject>(dlms::cosem_class::Clock, "0.0.1.0.0.255");
        EXPECT_EQ(cl.get(clock, 2), 0);
        sim::LocalSeconds t = 0;
        EXPECT_TRUE(sim::from_date_time(clock.time(), t));
        return t;
    }
    dlms::ClockObject& clock(SimClient& cl) { return cl.object<dlms::ClockObject>(dlms::cosem_class::Clock, "0.0.1.0.0.255"); }
    uint32_t log_entries(int log) { return sim_->meter(0).table(sim::event_log_name(log))->entries_in_use(); }
};

TEST_F(ObjectsTest, clock_runs_with_its_offset_and_drift)
{
    sim::SimulatorConfig c = test_config();
    c.clock_offset = -120;
    c.drift_per_day = 10;
    start(c);
    auto cl = open_client();
    EXPECT_EQ(read_clock(*cl), start_time() - 120);
    EXPECT_EQ(clock(*cl).time().weekday, 5);  // 1 March 2024 was a Friday
    sim_->clock().advance(3 * 86400);
    EXPECT_EQ(read_clock(*cl), start_time() + 3 * 86400 - 120 + 30);
}

TEST_F(ObjectsTest, shift_time_moves_the_clock_by_at_most_900_seconds)
{
    start(test_config());
    auto cl = open_client();
    struct Row {
        Value parameter;
        int result;
        int64_t moved;
    } rows[] = {
        {Value::int16(120), dlms::Ok, 120},
        {Value::int16(-120), dlms::Ok, 0},
        {Value::int16(-900), dlms::Ok, -900},
        {Value::int16(901), dlms::OtherReason, -900},
        {Value::octet_string({1}), dlms::TypeUnmatched, -900},
    };
    const uint32_t programming = log_entries(3);
    for (const Row& r : rows) {
        EXPECT_EQ(cl->action(clock(*cl), dlms::ClockObject::kMethodShiftTime, &r.parameter), r.result);
        EXPECT_EQ(read_clock(*cl), start_time() + r.moved);
    }
    EXPECT_EQ(log_entries(3), programming + 3);
}

TEST_F(ObjectsTest, set_time_sets_the_clock)
{
    start(test_config());
    auto cl = open_client();
    const sim::LocalSeconds target = sim::from_civil(sim::Civil{2024, 2, 28, 23, 59, 30});
    EXPECT_EQ(cl->set(clock(*cl), 2, Value::octet_string(sim::to_date_time(target).to_bytes())), dlms::Ok);
    EXPECT_EQ(read_clock(*cl), target);
    EXPECT_EQ(cl->set(clock(*cl), 2, Value::date_time(sim::to_date_time(start_time()))), dlms::Ok);
    EXPECT_EQ(read_clock(*cl), start_time());

    dlms::DateTime bad = sim::to_date_time(target);
    bad.month = 13;
    EXPECT_EQ(cl->set(clock(*cl), 2, Value::octet_string(bad.to_bytes())), dlms::OtherReason);
    EXPECT_EQ(cl->set(clock(*cl), 2, Value::uint32(5)), dlms::TypeUnmatched);
    EXPECT_EQ(cl->set(clock(*cl), 4, Value::uint8(0)), dlms::ReadWriteDenied);  // status is read-only
    EXPECT_EQ(read_clock(*cl), start_time());
}

TEST_F(ObjectsTest, relay_methods_switch_the_output_and_are_logged)
{
    start(test_config());
    auto cl = open_client();
    auto& relay = cl->object<dlms::DisconnectControlObject>(dlms::cosem_class::DisconnectControl, "0.0.96.3.10.255");
    ASSERT_EQ(cl->get(relay, 2), 0);
    EXPECT_TRUE(relay.output_state());
    const Value zero = dlms::DisconnectControlObject::method_parameter();
    struct Row {
        int method;
        bool output;
        uint8_t control_state;
    } rows[] = {{1, false, 0}, {1, false, 0}, {2, true, 1}};
    const uint32_t before = log_entries(2);
    for (const Row& r : rows) {
        ASSERT_EQ(cl->action(relay, r.method, &zero), 0);
        ASSERT_EQ(cl->get(relay, 2), 0);
        ASSERT_EQ(cl->get(relay, 3), 0);
        EXPECT_EQ(relay.output_state(), r.output);
        EXPECT_EQ(relay.control_state(), r.control_state);
    }
    EXPECT_EQ(log_entries(2), before + 3);
    EXPECT_EQ(cl->action(relay, 2, nullptr), 0);  // some clients send no parameter
    EXPECT_EQ(cl->action(relay, 3, nullptr), dlms::ObjectUnavailable);
}

TEST_F(ObjectsTest, changed_secret_holds_for_later_associations)
{
    start(test_config());
    auto cl = open_client();
    auto& high = cl->object<dlms::AssociationLnObject>(dlms::cosem_class::AssociationLn, "0.0.40.0.3.255");
    const Value too_long = Value::octet_string(bytes_of("0123456789abcdefg"));
    EXPECT_EQ(cl->action(high, dlms::AssociationLnObject::kMethodChangeHlsSecret, &too_long), dlms::OtherReason);
    const Value secret = Value::octet_string(bytes_of("NewSecret1"));
    ASSERT_EQ(cl->action(high, dlms::AssociationLnObject::kMethodChangeHlsSecret, &secret), 0);
    // The association in progress carries on.
    EXPECT_EQ(read_clock(*cl), start_time());

    auto old_password = client(dlms::Authentication::High, "12345678");
    EXPECT_EQ(old_password->open(port()), dlms::AuthenticationFailed);
    auto new_password = client(dlms::Authentication::High, "NewSecret1");
    EXPECT_EQ(new_password->open(port()), 0);
}

TEST_F(ObjectsTest, what_the_meter_does_not_have_gets_a_data_access_result)
{
    start(test_config());
    auto cl = open_client();
    struct Row {
        const char* what;
        dlms::CosemRef ref;
        int get_result;
    } rows[] = {
        {"unknown object", {1, dlms::Obis(0, 0, 96, 99, 0, 255), 2}, dlms::ObjectUndefined},
        {"wrong class", {3, dlms::Obis(0, 0, 96, 1, 0, 255), 2}, dlms::ObjectClassInconsistent},
        {"unknown attribute", {1, dlms::Obis(0, 0, 96, 1, 0, 255), 5}, dlms::ObjectUnavailable},
        {"the secret", {15, dlms::Obis(0, 0, 40, 0, 0, 255), 7}, dlms::ReadWriteDenied},
    };
    for (const Row& r : rows) {
        auto obj = dlms::create_object(r.ref.class_id, r.ref.logical_name);
        EXPECT_EQ(cl->get(*obj, r.ref.index), r.get_result) << r.what;
    }
    auto& number = cl->object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
    EXPECT_EQ(cl->set(number, 2, Value::visible_string("1")), dlms::ReadWriteDenied);
    EXPECT_EQ(cl->action(number, 1, nullptr), dlms::ObjectUnavailable);
    auto missing = dlms::create_object(70, dlms::Obis(0, 0, 96, 3, 11, 255));
    EXPECT_EQ(cl->action(*missing, 1, nullptr), dlms::ObjectUndefined);

    // GET-next with no long get in progress.
    cl->exchange(cl->session().link().i_frames(dlms::build_get_next_request(0xC1, 1)));
    EXPECT_EQ(cl->reply().result(), dlms::NoLongGetInProgress);
}

TEST_F(ObjectsTest, long_request_in_hdlc_segments_is_joined_and_answered)
{
    start(test_config());
    auto cl = open_client();
    auto& number = cl->object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
    const std::string text(300, '7');
    dlms::Frames frames;
    ASSERT_EQ(cl->session().set_request(number, 2, Value::visible_string(text), frames), 0);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(cl->exchange(frames), dlms::ReadWriteDenied);
}

TEST_F(ObjectsTest, object_list_names_every_object)
{
    start(test_config());
    auto cl = open_client();
    auto& current = cl->object<dlms::AssociationLnObject>(dlms::cosem_class::AssociationLn, "0.0.40.0.0.255");
    ASSERT_EQ(cl->get(current, 2), 0);
    const Value list = current.object_list();
    ASSERT_EQ(list.items().size(), 33u);
    std::vector<std::string> names;
    for (const Value& e : list.items())
        names.push_back(dlms::Obis(e.items()[2].bytes()[0], e.items()[2].bytes()[1], e.items()[2].bytes()[2],
                                   e.items()[2].bytes()[3], e.items()[2].bytes()[4], e.items()[2].bytes()[5]).to_string());
    for (const char* ln : {"0.0.1.0.0.255", "0.0.96.1.0.255", "0.0.42.0.0.255", "0.0.96.3.10.255", "0.0.40.0.3.255", "1.0.99.1.0.255",
                           "1.0.98.2.0.255", "1.0.98.1.0.255", "0.0.99.98.0.255", "0.0.99.98.9.255"})
        EXPECT_NE(std::find(names.begin(), names.end(), ln), names.end()) << ln;
    auto& high = cl->object<dlms::AssociationLnObject>(dlms::cosem_class::AssociationLn, "0.0.40.0.3.255");
    ASSERT_EQ(cl->get(high, 8), 0);
    EXPECT_EQ(high.attribute(8).as_uint64(), 2u);  // associated: this client is the high-level one
}

}  // namespace
