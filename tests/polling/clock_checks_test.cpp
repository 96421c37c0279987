// Meters whose clock correction waited for a verdict on the controller's clock are read again:
// only the clock reads of their task, at once, or once the run they are in has ended.
#include "engine_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
const QTime kOnePast(0, 1, 0);

// A task that reads the clock's time and then sets something: the set must not run twice.
MeterExchangeTask clock_task(std::vector<std::string> meters)
{
    MeterExchangeTask task = make_task(1, std::move(meters), {"0.0.1.0.0.255"}, kOnePast);
    task.meter_scripts[0].class_id = 8;
    task.meter_scripts.push_back(make_script("0.0.96.3.10.255", 2, 193));
    return task;
}
} // namespace

TEST(ClockChecks, a_waiting_meter_reads_only_its_clock_again_when_told)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({clock_task({"101"})});
    e.alarm_at(kOnePast);
    e.link.accept_password();
    e.manager.note_clock_wait("101");
    e.executor.finish(true);
    e.executor.finish(true);
    e.pump();
    ASSERT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.executor.executed_names(), (std::vector<std::string>{"0.0.1.0.0.255/2", "0.0.96.3.10.255/2"}));

    e.manager.read_clock_again("101");
    e.pump();
    e.serve_meter({true});
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.executor.executed_names(),
              (std::vector<std::string>{"0.0.1.0.0.255/2", "0.0.96.3.10.255/2", "0.0.1.0.0.255/2"}));
    EXPECT_EQ(e.link.count("connect 101"), 2);
    EXPECT_EQ(e.runs_of("101", 1).size(), 2u);

    // Once read again it no longer waits: a second word changes nothing.
    e.manager.read_clock_again("101");
    e.pump();
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.count("connect 101"), 2);
}

TEST(ClockChecks, a_meter_told_while_still_in_its_run_is_read_again_right_after_it)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({clock_task({"101"})});
    e.alarm_at(kOnePast);
    e.link.accept_password();
    e.manager.note_clock_wait("101");
    e.manager.read_clock_again("101"); // the verdict came while 101 still talks
    e.executor.finish(true);
    e.executor.finish(true);
    e.pump();
    e.serve_meter({true});
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.calls,
              (std::vector<std::string>{"connect 101", "disconnect 101", "connect 101", "disconnect 101"}));
    EXPECT_EQ(e.executor.executed_names().back(), "0.0.1.0.0.255/2");
}

TEST(ClockChecks, a_meter_that_left_the_gray_list_is_not_read_again)
{
    Engine e;
    e.add_meters({"101"});
    e.manager.set_meter_tasks({clock_task({"101"})});
    e.alarm_at(kOnePast);
    e.link.accept_password();
    e.manager.note_clock_wait("101");
    e.executor.finish(true);
    e.executor.finish(true);
    e.pump();
    ASSERT_TRUE(e.manager.is_idle());
    e.manager.replace_meters({"101"}, {}, {}, {});
    e.manager.read_clock_again("101");
    e.pump();
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.count("connect 101"), 1);
}
