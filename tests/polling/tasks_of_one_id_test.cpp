// A meter's tasks that share their id, as the standard set builds them: each one waits, is retried,
// is held back and is owed to a meter that calls in on its own, not in the place of the others.
#include "engine_harness.h"
#include "retry_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {
const std::string kHourRows = "1.0.99.1.0.255";
const std::string kEventRows = "0.0.99.98.0.255";
constexpr uint16_t kSharedId = 1;

// The hour profile at five past every hour and the event logs every two hours at hh:00, one id.
struct OneIdTasks : Engine {
    explicit OneIdTasks(ConnectionTypeMeter connection = ConnectionTypeMeter::TCP_HDLC)
    {
        RetrySettings settings;
        settings.hourly_pauses_min = {5};
        manager.set_retry_settings(settings);
        DeviceDescription meter = make_meter("101");
        meter.channels.front().connection_type = static_cast<uint8_t>(connection);
        manager.set_meters({meter});
        manager.set_meter_policies({make_policy("101")});
        MeterExchangeTask hours = make_task(kSharedId, {"101"}, {kHourRows}, QTime(0, 5));
        MeterExchangeTask events = make_task(kSharedId, {"101"}, {kEventRows}, QTime(0, 0));
        hours.execution_date_times.clear();
        events.execution_date_times.clear();
        for (int hour = 0; hour < 24; ++hour) {
            hours.execution_date_times.push_back(ExecutionTimeDate{QTime(hour, 5), QDate()});
            if (hour % 2 == 0)
                events.execution_date_times.push_back(ExecutionTimeDate{QTime(hour, 0), QDate()});
        }
        manager.set_meter_tasks({hours, events});
    }
    void no_answer()
    {
        link.answer_time_out();
        pump();
    }
    // Connects the meter asked for and reads its object; nothing when no meter was asked for.
    void read_next()
    {
        const std::size_t before = executor.executed.size();
        link.accept_password();
        if (executor.executed.size() > before)
            executor.finish(true);
        pump();
    }
    void minutes_pass(int minutes)
    {
        clock.advance_ms(minutes * 60 * 1000);
        manager.check_retries();
        pump();
    }
    // The objects read, by OBIS code, in the order read.
    std::vector<std::string> read() const
    {
        std::vector<std::string> obis;
        for (const MeterExchangeScript& s : executor.executed)
            obis.push_back(s.obis);
        return obis;
    }
};
} // namespace

// The hour profile's try is still in session at 02:00, when the event logs are due.
TEST(TasksOfOneId, each_task_waits_only_behind_itself)
{
    struct Case {
        const char* name;
        std::function<void(OneIdTasks&)> run;
        std::vector<std::string> read;
        int tries;
        uint64_t overrun_skipped;
        uint64_t retries_run;
    };
    const std::vector<Case> cases = {
        {"the hour profile is read in full, then the event logs",
         [](OneIdTasks& e) {
             e.link.accept_password();
             e.alarm_at(QTime(2, 0));
             e.executor.finish(true);
             e.pump();
             e.read_next();
         },
         {kHourRows, kEventRows}, 2, 0, 0},
        {"the hour profile gets no answer: the event logs are read, then the hour profile's retry",
         [](OneIdTasks& e) {
             e.alarm_at(QTime(2, 0));
             e.no_answer();
             e.read_next();
             e.minutes_pass(5);
             e.read_next();
         },
         {kEventRows, kHourRows}, 3, 0, 1},
        {"the hour profile is due again meanwhile: not queued twice, and its try is not retried",
         [](OneIdTasks& e) {
             e.alarm_at(QTime(2, 0));
             e.alarm_at(QTime(2, 5));
             e.no_answer();
             e.read_next();
             e.minutes_pass(60);
         },
         {kEventRows}, 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneIdTasks e;
        // A line holds one session at a time: engaged again only after it was released.
        int engaged = 0;
        int engaged_twice = 0;
        QObject::connect(&e.manager, &MetersManager::line_engaged, [&](Line*) { engaged_twice += engaged++ > 0; });
        QObject::connect(&e.manager, &MetersManager::line_released, [&](Line*) { --engaged; });
        e.alarm_at(QTime(1, 5));
        c.run(e);
        EXPECT_EQ(engaged_twice, 0);
        EXPECT_EQ(e.read(), c.read);
        EXPECT_EQ(e.link.count("connect 101"), c.tries);
        EXPECT_EQ(e.manager.status().overrun_skipped, c.overrun_skipped);
        EXPECT_EQ(e.manager.status().retries_run, c.retries_run);
        EXPECT_EQ(e.status_of("101", kSharedId).status, Status_execute_task::done);
        EXPECT_TRUE(e.manager.is_idle());
    }
}

// Both tasks ended without their rows; the meter is owed both when it calls in or the outbox has room.
TEST(TasksOfOneId, each_task_owed_is_polled_again)
{
    const struct {
        const char* name;
        ConnectionTypeMeter connection;
        std::function<void(OneIdTasks&)> fail_run;
        std::function<void(OneIdTasks&)> owe_now;
    } cases[] = {
        {"a meter that calls in found down by both", ConnectionTypeMeter::TCP_INBOUND,
         [](OneIdTasks& e) { e.no_answer(); }, [](OneIdTasks& e) { e.manager.meter_called_in("101"); }},
        {"reads of both held back by a full outbox", ConnectionTypeMeter::TCP_HDLC,
         [](OneIdTasks& e) {
             e.manager.set_reads_held(true);
             e.link.accept_password();
             e.manager.note_held_read("101");
             e.executor.finish(true);
             e.pump();
         },
         [](OneIdTasks& e) { e.manager.set_reads_held(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneIdTasks e(c.connection);
        e.alarm_at(QTime(1, 5));
        c.fail_run(e);
        e.alarm_at(QTime(2, 0));
        c.fail_run(e);
        ASSERT_TRUE(e.manager.is_idle());
        const std::size_t before = e.executor.executed.size();
        c.owe_now(e);
        e.pump();
        e.read_next();
        e.read_next();
        const std::vector<std::string> all = e.read();
        std::vector<std::string> again(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::sort(again.begin(), again.end());
        EXPECT_EQ(again, (std::vector<std::string>{kEventRows, kHourRows}));
        EXPECT_EQ(e.link.count("connect 101"), 4);
        EXPECT_TRUE(e.manager.is_idle());
    }
}
