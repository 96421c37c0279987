// Lines: which meters share one, and how the manager runs several of them at once.
#include "engine_harness.h"
#include "line_key.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {
const QTime five_past(0, 5, 0);
const std::string hour_profile = "1.0.99.1.0.255";
const std::string clock_obis = "0.0.1.0.0.255";

DeviceDescription tcp_meter(const std::string& id, const std::string& endpoint)
{
    DeviceDescription meter;
    meter.meter_id = id;
    meter.channels.push_back(Channel{static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC), "17", endpoint});
    return meter;
}

DeviceDescription serial_meter(const std::string& id)
{
    DeviceDescription meter;
    meter.meter_id = id;
    meter.channels.push_back(Channel{static_cast<uint8_t>(ConnectionTypeMeter::RS485), "17", "9600:1:0"});
    return meter;
}

// A manager whose every line has a fake link and executor of its own; `connects` is the order in
// which meters were connected over all lines.
struct Fleet {
    struct LineFakes {
        FakeMeterLink link;
        FakeScriptExecutor executor;
    };
    ManualClock clock{QDateTime(QDate(2024, 3, 10), QTime(0, 4, 0))};
    ExchangeStatusController store{clock};
    MetersManager manager{store, "spodes_manager"};
    std::map<std::string, std::unique_ptr<LineFakes>> fakes; // by meter id
    std::map<Line*, LineFakes*> of_line;
    std::vector<std::string> connects;

    explicit Fleet(int sessions)
    {
        manager.set_max_sessions(sessions);
        QObject::connect(&manager, &MetersManager::line_added, &manager, [this](Line* line) {
            auto owned = std::make_unique<LineFakes>();
            LineFakes* f = owned.get();
            f->executor.link = &f->link;
            of_line[line] = f;
            fakes["line:" + line->key()] = std::move(owned);
            QObject::connect(&f->link, &FakeMeterLink::state_changed, line, &Line::on_meters_state_changed);
            QObject::connect(&f->link, &FakeMeterLink::no_meter_answer, line, &Line::on_no_meter_exchange);
            QObject::connect(&f->link, &FakeMeterLink::client_busy, line, &Line::on_client_busy_changed);
            QObject::connect(&f->executor, &FakeScriptExecutor::request_done, line, &Line::script_done);
            QObject::connect(line, &Line::connect_to_meter, &f->link, &FakeMeterLink::connect_to_meter);
            QObject::connect(line, &Line::connect_to_meter, &manager,
                             [this](const DeviceDescription& m, const MeterAccessPolicy&) { connects.push_back(m.meter_id); });
            QObject::connect(line, &Line::disconnect_from_meter, &f->link, &FakeMeterLink::reset_connection_from_meter);
            QObject::connect(line, &Line::execute_script, &f->executor, &FakeScriptExecutor::execute_script);
        });
    }

    void set(std::vector<DeviceDescription> meters, std::vector<MeterExchangeTask> tasks)
    {
        std::vector<MeterAccessPolicy> policies;
        for (const DeviceDescription& m : meters)
            policies.push_back(make_policy(m.meter_id));
        manager.set_meters(std::move(meters));
        manager.set_meter_policies(std::move(policies));
        manager.set_meter_tasks(std::move(tasks));
    }

    // The fakes of the line a meter belongs to.
    LineFakes& of(const std::string& meter_id) { return *of_line.at(manager.line_of(meter_id)); }
    void alarm() { manager.alarm_occured(QDate(), five_past); Engine::pump(); }
    void serve(const std::string& meter_id, const std::vector<bool>& outcomes)
    {
        serve_on(manager.line_of(meter_id), meter_id, outcomes);
    }
    // For a meter that has left the list while its line serves it.
    void serve_on(Line* line, const std::string& meter_id, const std::vector<bool>& outcomes)
    {
        LineFakes& f = *of_line.at(line);
        ASSERT_EQ(f.link.current.meter_id, meter_id);
        f.link.accept_password();
        for (bool ok : outcomes)
            f.executor.finish(ok);
        Engine::pump();
    }
    Status_execute_task status(const std::string& meter_id, uint16_t task_id) const
    {
        const auto found = store.find_exchange_status_by_meter_id_task_id(meter_id, task_id);
        return found ? found->status : static_cast<Status_execute_task>(-1);
    }
};
} // namespace

TEST(LineKey, groups_meters_that_share_one_conversation)
{
    struct Case {
        const char* what;
        DeviceDescription a;
        DeviceDescription b;
        bool same;
    };
    DeviceDescription no_channel;
    no_channel.meter_id = "9";
    DeviceDescription other_no_channel = no_channel;
    other_no_channel.meter_id = "10";
    const std::vector<Case> cases = {
        {"serial port", serial_meter("1"), serial_meter("2"), true},
        {"shared gateway", tcp_meter("1", "10.0.0.1:4059"), tcp_meter("2", "10.0.0.1:4059"), true},
        {"gateway spelled differently", tcp_meter("1", " GW.example:4059"), tcp_meter("2", "gw.example:4059 "), true},
        {"same host, other port", tcp_meter("1", "10.0.0.1:4059"), tcp_meter("2", "10.0.0.1:4060"), false},
        {"distinct endpoints", tcp_meter("1", "10.0.0.1:4059"), tcp_meter("2", "10.0.0.2:4059"), false},
        {"serial and tcp", serial_meter("1"), tcp_meter("2", "10.0.0.1:4059"), false},
        {"duplicate entry", tcp_meter("1", "10.0.0.1:4059"), tcp_meter("1", "10.0.0.1:4059"), true},
        {"no channel", no_channel, other_no_channel, false},
        {"endpoint without port", tcp_meter("1", "10.0.0.1"), tcp_meter("2", "10.0.0.1"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_key_of(c.a) == line_key_of(c.b), c.same) << c.what;
}

TEST(Lines, a_silent_meter_holds_only_its_own_line)
{
    Fleet f(3);
    f.set({tcp_meter("1", "10.0.0.1:1"), tcp_meter("2", "10.0.0.2:1"), tcp_meter("3", "10.0.0.3:1")},
          {make_task(7, {"1", "2", "3"}, {hour_profile, clock_obis}, five_past)});
    f.alarm();
    EXPECT_EQ(f.connects, (std::vector<std::string>{"1", "2", "3"})) << "all lines start at once";

    f.serve("2", {true, true});
    f.serve("3", {true, true});
    EXPECT_EQ(f.status("2", 7), Status_execute_task::done);
    EXPECT_EQ(f.status("3", 7), Status_execute_task::done);
    EXPECT_FALSE(f.manager.is_idle()) << "meter 1 is still connecting";
    EXPECT_EQ(f.manager.status().sessions_busy, 1u);

    f.of("1").link.answer_time_out();
    Engine::pump();
    EXPECT_EQ(f.status("1", 7), Status_execute_task::no_answer);
    EXPECT_TRUE(f.manager.is_idle());
    const RoundFigures round = f.manager.status().last_round;
    EXPECT_EQ(round.meters_done, 2u);
    EXPECT_EQ(round.meters_no_answer, 1u);
    EXPECT_EQ(round.meters_failed, 0u);
    EXPECT_TRUE(round.finished_at.isValid());
}

TEST(Lines, a_serial_line_serves_one_meter_at_a_time)
{
    Fleet f(4);
    f.set({serial_meter("1"), serial_meter("2"), serial_meter("3")},
          {make_task(7, {"1", "2", "3"}, {hour_profile}, five_past)});
    f.alarm();
    EXPECT_EQ(f.connects, (std::vector<std::string>{"1"}));
    EXPECT_EQ(f.manager.status().sessions_busy, 1u);
    EXPECT_EQ(f.manager.status().meters_waiting, 2u);
    f.serve("1", {true});
    EXPECT_EQ(f.connects, (std::vector<std::string>{"1", "2"}));
    f.serve("2", {false});
    f.serve("3", {true});
    EXPECT_EQ(f.of("1").link.calls, (std::vector<std::string>{"connect 1", "disconnect 1", "connect 2", "disconnect 2",
                                                              "connect 3", "disconnect 3"}));
    EXPECT_EQ(f.status("2", 7), Status_execute_task::partially_completed);
    EXPECT_TRUE(f.manager.is_idle());
}

TEST(Lines, scripts_keep_their_order_per_meter_while_lines_interleave)
{
    Fleet f(2);
    f.set({tcp_meter("1", "gw-a:1"), tcp_meter("2", "gw-a:1"), tcp_meter("3", "gw-b:1"), tcp_meter("4", "gw-b:1")},
          {make_task(7, {"1", "2", "3", "4"}, {hour_profile, clock_obis}, five_past)});
    f.alarm();
    FakeMeterLink& a = f.of("1").link;
    FakeMeterLink& b = f.of("3").link;
    FakeScriptExecutor& ea = f.of("1").executor;
    FakeScriptExecutor& eb = f.of("3").executor;
    a.accept_password();
    b.accept_password();
    ea.finish(true);  // 1: hour profile
    eb.finish(false); // 3: hour profile fails
    ea.finish(true);  // 1: clock
    Engine::pump();   // 2 connects behind 1
    a.accept_password();
    eb.finish(true);  // 3: clock
    Engine::pump();
    b.accept_password();
    ea.finish(true);
    eb.finish(true);
    ea.finish(true);
    eb.finish(true);
    Engine::pump();

    const std::vector<std::string> per_meter = {hour_profile + "/2", clock_obis + "/2"};
    EXPECT_EQ(ea.executed_names(), (std::vector<std::string>{per_meter[0], per_meter[1], per_meter[0], per_meter[1]}));
    EXPECT_EQ(eb.executed_names(), ea.executed_names());
    EXPECT_EQ(f.status("1", 7), Status_execute_task::done);
    EXPECT_EQ(f.status("2", 7), Status_execute_task::done);
    EXPECT_EQ(f.status("3", 7), Status_execute_task::partially_completed);
    EXPECT_EQ(f.status("4", 7), Status_execute_task::done);
    EXPECT_TRUE(f.manager.is_idle());
}

TEST(Lines, one_session_serves_meters_in_queue_order)
{
    Fleet f(1);
    f.set({tcp_meter("1", "gw:1"), tcp_meter("2", "gw:1"), tcp_meter("3", "other:1")},
          {make_task(7, {"1", "3", "2"}, {hour_profile}, five_past), make_task(8, {"2", "1"}, {clock_obis}, five_past)});
    f.alarm();
    for (const char* id : {"1", "3", "2", "2", "1"})
        f.serve(id, {true});
    EXPECT_EQ(f.connects, (std::vector<std::string>{"1", "3", "2", "2", "1"}));
    EXPECT_TRUE(f.manager.is_idle());
}

TEST(Lines, a_free_line_starts_before_a_busy_line_takes_its_next_meter)
{
    Fleet f(2);
    f.set({tcp_meter("g1", "gw:1"), tcp_meter("g2", "gw:1"), tcp_meter("g3", "gw:1"), tcp_meter("a", "a:1"),
           tcp_meter("b", "b:1")},
          {make_task(7, {"g1", "g2", "g3", "a", "b"}, {hour_profile}, five_past)});
    f.alarm();
    EXPECT_EQ(f.connects, (std::vector<std::string>{"g1", "a"}));
    f.serve("g1", {true});
    EXPECT_EQ(f.connects, (std::vector<std::string>{"g1", "a", "b"})) << "the waiting line goes first";
    f.serve("a", {true});
    f.serve("b", {true});
    f.serve("g2", {true});
    f.serve("g3", {true});
    EXPECT_EQ(f.connects, (std::vector<std::string>{"g1", "a", "b", "g2", "g3"}));
    EXPECT_TRUE(f.manager.is_idle());
}

TEST(Lines, a_meter_removed_mid_round_is_not_polled)
{
    Fleet f(2);
    const std::vector<DeviceDescription> all = {tcp_meter("1", "gw:1"), tcp_meter("2", "gw:1"), tcp_meter("3", "gw:1")};
    f.set(all, {make_task(7, {"1", "2", "3"}, {hour_profile}, five_past)});
    f.alarm();
    f.manager.set_meters({all[0], all[2]}); // 2 leaves the gray list while 1 is served
    f.serve("1", {true});
    f.serve("3", {true});
    EXPECT_EQ(f.connects, (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(f.manager.is_idle());
    EXPECT_EQ(f.status("1", 7), Status_execute_task::done);
    EXPECT_EQ(f.status("3", 7), Status_execute_task::done);

    f.alarm(); // and the next round does not know it either
    EXPECT_EQ(f.status("2", 7), Status_execute_task::device_not_found);
}

// A gray-list change names a few meters: only they, their tasks, alarms and waiting polls change.
TEST(Lines, replacing_a_few_meters_mid_round_leaves_the_others_alone)
{
    Fleet f(2);
    const QTime ten_past(0, 10, 0);
    f.set({tcp_meter("a1", "gw:1"), tcp_meter("a2", "gw:1"), tcp_meter("b1", "gw:2"), tcp_meter("c1", "c:1")},
          {make_task(1, {"a1"}, {hour_profile}, five_past), make_task(2, {"a2"}, {hour_profile}, five_past),
           make_task(3, {"b1"}, {hour_profile}, five_past), make_task(4, {"c1"}, {hour_profile}, five_past)});
    f.alarm(); // a1 and b1 in session; a2 and c1 waiting
    Line* a_line = f.manager.line_of("a1");
    Line* b_line = f.manager.line_of("b1");
    Line* c_line = f.manager.line_of("c1");

    // a1 (being served) and a2 (waiting) leave, d1 comes with a time of its own.
    f.manager.replace_meters({"a1", "a2", "d1"}, {tcp_meter("d1", "d:1")}, {make_policy("d1")},
                             {make_task(9, {"d1"}, {clock_obis}, ten_past)});
    EXPECT_EQ(f.status("a2", 2), Status_execute_task::device_not_found);
    EXPECT_EQ(f.manager.line_of("b1"), b_line);
    EXPECT_EQ(f.manager.line_of("c1"), c_line);
    EXPECT_EQ(f.manager.status().meters_waiting, 1u); // c1 only
    EXPECT_EQ(f.manager.get_alarm_timer().get_all_alarms().size(), 2u);

    f.serve_on(a_line, "a1", {true}); // finishes its run
    f.serve("b1", {true});
    f.serve("c1", {true});
    EXPECT_TRUE(f.manager.is_idle());
    EXPECT_EQ(f.connects, (std::vector<std::string>{"a1", "b1", "c1"}));
    EXPECT_EQ(f.status("a1", 1), Status_execute_task::done);
    EXPECT_EQ(f.status("b1", 3), Status_execute_task::done);
    EXPECT_EQ(f.status("c1", 4), Status_execute_task::done);

    f.manager.alarm_occured(QDate(), ten_past);
    Engine::pump();
    f.serve("d1", {true});
    EXPECT_EQ(f.status("d1", 9), Status_execute_task::done);
    f.alarm(); // the next round polls the meters still listed, and only those
    f.serve("b1", {true});
    f.serve("c1", {true});
    EXPECT_EQ(f.connects, (std::vector<std::string>{"a1", "b1", "c1", "d1", "b1", "c1"}));
    EXPECT_TRUE(f.manager.is_idle());

    // The last task at a time takes its alarm along; shared times stay.
    f.manager.replace_meters({"d1"}, {}, {}, {});
    EXPECT_EQ(f.manager.get_alarm_timer().get_all_alarms().size(), 1u);
    EXPECT_EQ(f.manager.line_of("d1"), nullptr);
    EXPECT_EQ(f.manager.lines().size(), 2u); // gw:1 and d:1 went with their last meters
}

TEST(Lines, an_overrunning_round_does_not_grow_the_queue)
{
    Fleet f(2);
    f.set({tcp_meter("1", "gw:1"), tcp_meter("2", "gw:1")}, {make_task(7, {"1", "2"}, {hour_profile}, five_past)});
    for (int i = 0; i < 5; ++i)
        f.alarm(); // every alarm while the first round still runs
    EXPECT_EQ(f.manager.status().meters_waiting, 1u);
    EXPECT_EQ(f.manager.status().overrun_skipped, 8u);
    f.serve("1", {true});
    f.serve("2", {true});
    EXPECT_TRUE(f.manager.is_idle());
    EXPECT_EQ(f.connects.size(), 2u);
}
