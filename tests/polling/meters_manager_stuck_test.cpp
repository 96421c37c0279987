// Every way the meter link can fail to report must still end the meter with a status, free the
// client and let later alarms start work.
#include "engine_harness.h"
#include "meter_guard.h"

#include <gtest/gtest.h>

namespace {
const QTime five_past(0, 5, 0);
const std::string hour_profile = "1.0.99.1.0.255";
const std::string clock_obis = "0.0.1.0.0.255";

void advance_s(Engine& e, int64_t seconds)
{
    e.clock.advance_ms(seconds * 1000);
}
} // namespace

TEST(MetersManagerStuck, task_without_scripts_ends_with_a_status_and_a_disconnect)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(7, {"101", "102"}, {}, five_past)});
    e.alarm_at(five_past);
    e.serve_meter({});
    e.serve_meter({});
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101", "disconnect 101", "connect 102",
                                                      "disconnect 102"}));
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::done);
    EXPECT_EQ(e.status_of("102", 7).status, Status_execute_task::done);
    EXPECT_TRUE(e.manager.is_idle());
}

TEST(MetersManagerStuck, refused_password_disconnects_and_frees_the_client)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(7, {"101"}, {hour_profile}, five_past),
                               make_task(8, {"102"}, {hour_profile}, QTime(1, 5, 0))});
    e.alarm_at(five_past);
    e.link.refuse_password();
    e.pump();
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101", "disconnect 101"}));
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::access_denied);
    EXPECT_TRUE(e.status_of("101", 7).end_execute_task.isValid());

    e.alarm_at(QTime(1, 5, 0)); // the next alarm is not turned away as "busy"
    EXPECT_EQ(e.link.calls.back(), "connect 102");
}

TEST(MetersManagerStuck, no_answer_report_without_a_meter_in_progress_drops_nothing)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({make_task(7, {"101"}, {hour_profile}, five_past)});
    e.link.answer_time_out(); // idle: ignored
    e.link.transport_up();    // a stray session holds the client
    e.alarm_at(five_past);    // queued, waits for the client
    EXPECT_TRUE(e.link.calls.empty());
    emit e.link.no_meter_answer(make_meter("101"));
    EXPECT_FALSE(e.manager.is_idle());
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::wait_begin_starting_execute);

    emit e.link.client_busy(false); // the client comes free: the waiting queue starts
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101"}));
    e.serve_meter({true});
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::done);
}

TEST(MetersManagerStuck, late_reports_about_a_finished_meter_do_not_skip_the_next_one)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(7, {"101", "102"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    e.link.accept_password();
    e.executor.finish(true); // 101 done; 102 is connected from the event loop
    e.executor.finish(true); // a second answer for the same script
    e.link.answer_time_out();
    emit e.link.state_changed(DLMSControllerStates::ConnectedToMeter);
    e.pump();
    EXPECT_EQ(e.link.calls.back(), "connect 102");
    EXPECT_EQ(e.executor.executed.size(), 1u);
    e.serve_meter({true});
    EXPECT_EQ(e.status_of("102", 7).status, Status_execute_task::done);
}

TEST(MetersManagerStuck, guard_time_resets_a_meter_that_never_connects)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_wait_meter_timeout(3);
    e.manager.set_meter_tasks({make_task(7, {"101", "102"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    const int64_t budget = MeterGuard::budget_seconds(1, 3);

    advance_s(e, budget - 1);
    e.manager.check_meter_guard();
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101"}));

    advance_s(e, 1);
    e.manager.check_meter_guard();
    e.pump();
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101", "disconnect 101", "connect 102"}));
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::no_answer);
    e.serve_meter({true});
    EXPECT_EQ(e.status_of("102", 7).status, Status_execute_task::done);
}

TEST(MetersManagerStuck, guard_time_resets_a_meter_whose_script_never_ends_and_ignores_the_late_answer)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_wait_meter_timeout(5);
    e.manager.set_meter_tasks({make_task(7, {"101", "102"}, {hour_profile, clock_obis}, five_past)});
    e.alarm_at(five_past);
    e.link.accept_password();
    e.manager.add_script_force(make_script(hour_profile, 2)); // forced scripts lengthen the budget
    const int64_t budget = MeterGuard::budget_seconds(2, 5);

    advance_s(e, budget);
    e.manager.check_meter_guard();
    EXPECT_EQ(e.link.calls.size(), 1u);

    advance_s(e, budget);
    e.manager.check_meter_guard();
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::no_answer);
    EXPECT_EQ(e.link.calls.back(), "disconnect 101");

    e.executor.finish(true); // the answer that never came in time
    e.pump();
    EXPECT_EQ(e.executor.executed.size(), 1u);
    EXPECT_EQ(e.link.calls.back(), "connect 102");
}

// NTP steps, or a controller that booted at 1970 and learns the date: the budget counts real time.
TEST(MetersManagerStuck, wall_clock_steps_neither_cut_the_guard_short_nor_stretch_it)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({make_task(7, {"101"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    const QDateTime at_alarm = e.clock.now();
    for (const int64_t step_s : {int64_t(86400) * 365 * 20, int64_t(-86400)}) {
        e.clock.set(at_alarm.addSecs(step_s));
        e.manager.check_meter_guard();
        EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101"})) << "step " << step_s;
    }
    advance_s(e, MeterGuard::budget_seconds(1, 3));
    e.manager.check_meter_guard();
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::no_answer);
}

TEST(MetersManagerStuck, thousands_of_refused_connections_in_a_row_end_one_by_one)
{
    Engine e;
    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    std::vector<std::string> ids;
    for (int i = 0; i < 5000; ++i) {
        ids.push_back(std::to_string(1000 + i));
        meters.push_back(make_meter(ids.back()));
        policies.push_back(make_policy(ids.back()));
    }
    e.manager.set_meters(meters);
    e.manager.set_meter_policies(policies);
    e.manager.set_meter_tasks({make_task(7, ids, {hour_profile}, five_past)});
    e.link.refuse_synchronously = true;
    e.alarm_at(five_past);
    for (int i = 0; i < 10000 && !e.manager.is_idle(); ++i)
        QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.count("connect 5999"), 1);
    EXPECT_EQ(e.status_of("5999", 7).status, Status_execute_task::no_answer);
}
