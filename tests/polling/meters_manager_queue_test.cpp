// Queueing and sequencing rules of the meters manager against a fake meter link.
#include "engine_harness.h"

#include <gtest/gtest.h>

namespace {
constexpr auto done = Status_execute_task::done;
constexpr auto waiting = Status_execute_task::wait_begin_starting_execute;
const QTime five_past(0, 5, 0);
const std::string hour_profile = "1.0.99.1.0.255";
const std::string clock_obis = "0.0.1.0.0.255";
} // namespace

TEST(MetersManagerQueue, missing_meter_and_missing_policy_are_recorded_and_skipped)
{
    Engine e;
    e.manager.set_meters({make_meter("101"), make_meter("102")});
    e.manager.set_meter_policies({make_policy("101")});
    e.manager.set_meter_tasks({make_task(7, {"103", "102", "101"}, {hour_profile}, five_past)});

    e.alarm_at(five_past);
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101"}));
    EXPECT_EQ(e.status_of("103", 7).status, Status_execute_task::device_not_found);
    EXPECT_EQ(e.status_of("102", 7).status, Status_execute_task::access_denied);
    EXPECT_EQ(e.status_of("101", 7).status, waiting);
}

TEST(MetersManagerQueue, alarm_with_only_missing_meters_queues_nothing)
{
    Engine e;
    e.manager.set_meter_tasks({make_task(7, {"103"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    e.alarm_at(QTime(0, 6, 0)); // nothing due
    EXPECT_TRUE(e.link.calls.empty());
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.runs_of("103", 7).size(), 1u);
}

TEST(MetersManagerQueue, due_task_matches_hour_and_minute_and_is_taken_once)
{
    Engine e;
    e.add_meters({"101"});
    MeterExchangeTask task = make_task(7, {"101"}, {hour_profile}, QTime(0, 5, 30));
    task.execution_date_times.push_back(ExecutionTimeDate{QTime(0, 5, 45), QDate()});
    e.manager.set_meter_tasks({task});
    e.alarm_at(five_past);
    EXPECT_EQ(e.runs_of("101", 7).size(), 1u);
    EXPECT_EQ(e.link.count("connect 101"), 1);
}

TEST(MetersManagerQueue, two_tasks_sharing_a_meter_serve_it_twice_in_task_order)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(1, {"101", "102"}, {hour_profile}, five_past),
                               make_task(2, {"101"}, {clock_obis}, five_past)});
    e.alarm_at(five_past);
    e.serve_meter({true});
    e.serve_meter({true});
    e.serve_meter({true});

    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101", "disconnect 101", "connect 102",
                                                      "disconnect 102", "connect 101", "disconnect 101"}));
    EXPECT_EQ(e.executor.executed_names(),
              (std::vector<std::string>{hour_profile + "/2", hour_profile + "/2", clock_obis + "/2"}));
    EXPECT_EQ(e.status_of("101", 1).status, done);
    EXPECT_EQ(e.status_of("102", 1).status, done);
    EXPECT_EQ(e.status_of("101", 2).status, done);
    EXPECT_TRUE(e.manager.is_idle());
}

TEST(MetersManagerQueue, same_task_due_again_while_waiting_is_not_queued_twice)
{
    Engine e;
    e.add_meters({"101"});
    MeterExchangeTask task = make_task(7, {"101"}, {hour_profile}, QTime(0, 5, 0));
    task.execution_date_times.push_back(ExecutionTimeDate{QTime(0, 5, 30), QDate()});
    e.manager.set_meter_tasks({task});
    e.alarm_at(QTime(0, 5, 0));
    e.alarm_at(QTime(0, 5, 30)); // due again while the first run is still connecting: skipped
    e.serve_meter({false});
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.count("connect 101"), 1);
    EXPECT_EQ(e.manager.status().overrun_skipped, 1u);

    e.alarm_at(QTime(0, 5, 0)); // the run has ended: the next alarm queues the task again
    e.serve_meter({true});
    const std::vector<MeterExchangeStatus> runs = e.runs_of("101", 7);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, Status_execute_task::partially_completed);
    EXPECT_EQ(runs[1].status, done);
}

TEST(MetersManagerQueue, alarm_during_a_running_queue_waits_and_starts_after_it)
{
    Engine e;
    e.add_meters({"101", "102", "201"});
    e.manager.set_meter_tasks({make_task(1, {"101", "102"}, {hour_profile}, five_past),
                               make_task(2, {"201"}, {clock_obis}, QTime(0, 6, 0))});
    e.alarm_at(five_past);
    e.alarm_at(QTime(0, 6, 0)); // still connecting to 101: must not restart the running queue
    e.link.accept_password();
    e.alarm_at(QTime(0, 6, 0)); // 201 still waits for task 2: not queued a second time
    e.executor.finish(true);
    e.pump();
    e.serve_meter({true});
    e.serve_meter({true});

    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101", "disconnect 101", "connect 102",
                                                      "disconnect 102", "connect 201", "disconnect 201"}));
    EXPECT_EQ(e.status_of("101", 1).attempts_connection_to_meter, 1);
    EXPECT_TRUE(e.manager.is_idle());
}

TEST(MetersManagerQueue, forced_scripts_go_behind_the_last_script_of_their_obis)
{
    const std::string a = "0.0.99.98.0.255";
    const std::string b = "0.0.99.98.1.255";
    Engine e;
    e.add_meters({"101"});
    MeterExchangeTask task = make_task(7, {"101"}, {}, five_past);
    task.meter_scripts = {make_script(a, 3), make_script(a, 7), make_script(b, 3), make_script(b, 7)};
    e.manager.set_meter_tasks({task});
    e.alarm_at(five_past);
    e.link.accept_password();
    e.executor.finish(true);                // a/3
    e.manager.add_script_force(make_script(b, 2)); // while a/7 runs: behind b/7
    e.manager.add_script_force(make_script(a, 2)); // the running script's obis: next
    e.manager.add_script_force(make_script("1.0.98.1.0.255", 2)); // unknown obis: at the back
    for (int i = 0; i < 6; ++i)
        e.executor.finish(true);
    e.pump();

    EXPECT_EQ(e.executor.executed_names(),
              (std::vector<std::string>{a + "/3", a + "/7", a + "/2", b + "/3", b + "/7", b + "/2",
                                        "1.0.98.1.0.255/2"}));
    EXPECT_EQ(e.status_of("101", 7).status, done);
}

TEST(MetersManagerQueue, forced_script_while_no_meter_is_served_is_dropped)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({make_task(7, {"101"}, {hour_profile}, five_past)});
    e.manager.add_script_force(make_script(clock_obis, 2));
    e.alarm_at(five_past);
    e.serve_meter({true});
    EXPECT_EQ(e.executor.executed_names(), (std::vector<std::string>{hour_profile + "/2"}));
}

TEST(MetersManagerQueue, a_failed_script_marks_only_its_own_meter_partially_completed)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(7, {"101", "102"}, {hour_profile, clock_obis}, five_past)});
    e.alarm_at(five_past);
    e.serve_meter({false, true}); // a failed script does not stop the meter's other scripts
    e.serve_meter({true, true});
    EXPECT_EQ(e.executor.executed.size(), 4u);
    EXPECT_EQ(e.status_of("101", 7).status, Status_execute_task::partially_completed);
    EXPECT_EQ(e.status_of("102", 7).status, done);
}

TEST(MetersManagerQueue, every_served_meter_counts_one_connection_attempt)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(7, {"101", "102", "103"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    e.serve_meter({true});
    e.link.answer_time_out();
    e.pump();

    EXPECT_EQ(e.status_of("101", 7).attempts_connection_to_meter, 1);
    EXPECT_EQ(e.status_of("102", 7).attempts_connection_to_meter, 1);
    EXPECT_EQ(e.status_of("102", 7).status, Status_execute_task::no_answer);
    EXPECT_EQ(e.status_of("103", 7).attempts_connection_to_meter, 0);
}

TEST(MetersManagerQueue, status_changes_are_relayed_with_end_times_from_the_engine_clock)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({make_task(7, {"101"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    e.clock.advance_ms(4000);
    e.serve_meter({true});
    ASSERT_EQ(e.changes.size(), 2u); // attempt counted, outcome
    EXPECT_EQ(e.changes[0].attempts_connection_to_meter, 1);
    EXPECT_EQ(e.changes[1].status, done);
    EXPECT_EQ(e.changes[1].end_execute_task, e.clock.now());
    EXPECT_EQ(e.changes[1].begin_execute_task.secsTo(e.changes[1].end_execute_task), 4);
}

TEST(MetersManagerQueue, replacing_tasks_keeps_queued_work_and_activates_new_alarms)
{
    Engine e;
    e.add_meters({"101", "102"});
    e.manager.set_meter_tasks({make_task(7, {"101", "102"}, {hour_profile}, five_past)});
    e.alarm_at(five_past);
    e.manager.set_meter_tasks({make_task(8, {"101"}, {clock_obis}, QTime(0, 1, 0))});
    EXPECT_EQ(e.manager.get_alarm_timer().get_all_alarms().size(), 1);
    e.serve_meter({true});
    e.serve_meter({true});
    EXPECT_EQ(e.executor.executed_names(),
              (std::vector<std::string>{hour_profile + "/2", hour_profile + "/2"}));
    EXPECT_EQ(e.status_of("102", 7).status, done);
}

TEST(MetersManagerQueue, alarm_timer_tick_reaches_the_manager_through_the_event_queue)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({make_task(7, {"101"}, {hour_profile}, five_past)});
    e.clock.set(QDateTime(QDate(2024, 3, 10), QTime(0, 4, 59)));
    e.manager.get_alarm_timer().timer_timeout();
    e.clock.set(QDateTime(QDate(2024, 3, 10), QTime(0, 5, 0, 300)));
    e.manager.get_alarm_timer().timer_timeout();
    EXPECT_TRUE(e.link.calls.empty()); // not inside the tick
    e.pump();
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101"}));
}
