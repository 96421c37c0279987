// Meter tasks whose reads a full outbox held back are polled again as soon as it has room.
#include "engine_harness.h"

#include <gtest/gtest.h>

namespace {
const QTime kFivePast(0, 5, 0);
const std::string kHourProfile = "1.0.99.1.0.255";

struct HeldReads : Engine {
    HeldReads()
    {
        add_meters({"101", "102"});
        manager.set_meter_tasks({make_task(1, {"101", "102"}, {kHourProfile}, kFivePast)});
    }
    // Connects the meter asked for, holds its read back and ends its run.
    void serve_held(const std::string& meter_id)
    {
        link.accept_password();
        manager.note_held_read(meter_id);
        executor.finish(true);
        pump();
    }
};
} // namespace

TEST(HeldReads, are_polled_again_when_the_outbox_has_room_and_only_then)
{
    HeldReads e;
    e.manager.set_reads_held(true);
    e.alarm_at(kFivePast);
    e.serve_held("101");
    e.serve_held("102");
    EXPECT_TRUE(e.manager.is_idle()) << "nothing is polled again while the outbox is full";

    e.manager.set_reads_held(false);
    e.pump();
    e.serve_meter({true});
    e.serve_meter({true});
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.count("connect 101"), 2);
    EXPECT_EQ(e.link.count("connect 102"), 2);
    EXPECT_EQ(e.runs_of("101", 1).size(), 2u);

    e.manager.set_reads_held(true);
    e.manager.set_reads_held(false);
    e.pump();
    EXPECT_TRUE(e.manager.is_idle()) << "reads that went through are not polled again";
    EXPECT_EQ(e.link.count("connect 101"), 2);
}

TEST(HeldReads, room_during_the_held_run_polls_the_meter_again_right_after_it)
{
    HeldReads e;
    e.manager.set_meter_tasks({make_task(1, {"101"}, {kHourProfile}, kFivePast)});
    e.manager.set_reads_held(true);
    e.alarm_at(kFivePast);
    e.link.accept_password();
    e.manager.note_held_read("101");
    e.manager.set_reads_held(false); // the broker drained the outbox while 101 still talks
    e.executor.finish(true);
    e.pump();
    e.serve_meter({true});
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.calls,
              (std::vector<std::string>{"connect 101", "disconnect 101", "connect 101", "disconnect 101"}));
}

TEST(HeldReads, a_held_task_that_starts_again_by_its_alarm_is_not_polled_twice)
{
    HeldReads e;
    e.manager.set_meter_tasks({make_task(1, {"101"}, {kHourProfile}, kFivePast)});
    e.manager.set_reads_held(true);
    e.alarm_at(kFivePast);
    e.serve_held("101");
    e.alarm_at(kFivePast); // the next round starts it while the outbox is still full ...
    e.manager.set_reads_held(false); // ... and it has room before this run holds anything
    e.serve_meter({true});
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.link.count("connect 101"), 2) << "the run reads from the stored positions anyway";
}
