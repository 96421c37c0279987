#include "alarm_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
// Ticks the timer by hand on a manual clock and records every alarm as "dd.MM hh:mm:ss".
struct Ticker {
    ManualClock clock{QDateTime(QDate(2024, 3, 9), QTime(23, 59, 0))};
    AlarmTimer timer{clock};
    std::vector<std::string> fired;
    std::vector<qint64> steps;

    Ticker()
    {
        QObject::connect(&timer, &AlarmTimer::clock_stepped, [this](qint64 s) { steps.push_back(s); });
        QObject::connect(&timer, &AlarmTimer::alarm, [this](QDate d, QTime t) {
            fired.push_back((d.isNull() ? QString("daily") : d.toString("dd.MM")).toStdString() + " " +
                            t.toString("hh:mm:ss").toStdString());
        });
    }
    // Time passes up to `t` (a late loop when that is more than a second); a `t` before the clock
    // is a step back.
    void tick_at(const QDateTime& t)
    {
        clock.advance_ms(std::max<qint64>(0, clock.now().msecsTo(t)));
        clock.set(t);
        timer.timer_timeout();
    }
    // The wall clock alone jumps to `t` within one tick.
    void step_to(const QDateTime& t)
    {
        clock.advance_ms(1000);
        clock.set(t);
        timer.timer_timeout();
    }
    // One tick per second over [from, to].
    void run(const QDateTime& from, const QDateTime& to)
    {
        for (QDateTime t = from; t <= to; t = t.addSecs(1))
            tick_at(t);
    }
};

QDateTime at(int day, int h, int m, int s, int month = 3, int year = 2024)
{
    return QDateTime(QDate(year, month, day), QTime(h, m, s));
}
} // namespace

TEST(AlarmTimer, daily_alarm_fires_once_at_its_second_every_day)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.run(at(10, 0, 4, 58), at(10, 0, 5, 2));
    t.run(at(11, 0, 4, 58), at(11, 0, 5, 2));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily 00:05:00", "daily 00:05:00"}));
}

TEST(AlarmTimer, dated_alarm_matches_day_and_month_of_any_year)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(2023, 3, 10), QTime(0, 12, 0), true));
    t.run(at(9, 0, 11, 59), at(9, 0, 12, 1));
    t.run(at(10, 0, 11, 59, 4), at(10, 0, 12, 1, 4));
    t.run(at(10, 0, 11, 59, 3, 2025), at(10, 0, 12, 1, 3, 2025));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"10.03 00:12:00"}));
}

TEST(AlarmTimer, one_shot_alarm_stays_silent_until_reset)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(1, 0, 0), false));
    t.run(at(10, 0, 59, 59), at(10, 1, 0, 1));
    t.run(at(11, 0, 59, 59), at(11, 1, 0, 1));
    EXPECT_EQ(t.fired.size(), 1u);
    EXPECT_TRUE(t.timer.get_all_alarms().value(AlarmKey(QDate(), QTime(1, 0, 0), false)));

    t.timer.reset_alarms();
    t.run(at(12, 0, 59, 59), at(12, 1, 0, 1));
    EXPECT_EQ(t.fired.size(), 2u);
}

TEST(AlarmTimer, duplicates_and_invalid_times_are_refused)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(2024, 3, 10), QTime(12, 0, 0, 200), true));
    t.timer.add_alarm(AlarmKey(QDate(2024, 3, 10), QTime(12, 0, 0, 900), true));
    t.timer.add_alarm(AlarmKey(QDate(2024, 3, 10), QTime(12, 0, 0), false)); // other repeat flag: its own alarm
    t.timer.add_alarm(AlarmKey(QDate(), QTime(25, 0, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(), QTime(), true));

    const QMap<AlarmKey, bool> alarms = t.timer.get_all_alarms();
    ASSERT_EQ(alarms.size(), 2);
    EXPECT_EQ(std::get<1>(alarms.firstKey()), QTime(12, 0, 0));
    EXPECT_FALSE(std::get<2>(alarms.firstKey()));
}

TEST(AlarmTimer, alarms_of_one_second_fire_in_key_order)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(2024, 3, 10), QTime(0, 0, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 0, 0), true));
    t.tick_at(at(10, 0, 0, 0));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily 00:00:00", "10.03 00:00:00"}));
}

TEST(AlarmTimer, repeating_alarm_fires_once_however_often_its_second_is_ticked)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.tick_at(at(10, 0, 4, 59));
    t.tick_at(QDateTime(QDate(2024, 3, 10), QTime(0, 5, 0, 10)));
    t.tick_at(QDateTime(QDate(2024, 3, 10), QTime(0, 5, 0, 990)));
    t.tick_at(at(10, 0, 5, 1));
    EXPECT_EQ(t.fired.size(), 1u);
}

TEST(AlarmTimer, seconds_skipped_by_a_late_loop_are_caught_up_once)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 2), true));
    t.tick_at(at(10, 0, 4, 59));
    t.tick_at(at(10, 0, 5, 3)); // the loop was blocked for four seconds
    t.tick_at(at(10, 0, 5, 4));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily 00:05:00", "daily 00:05:02"}));
}

TEST(AlarmTimer, catching_up_is_bounded_to_the_last_minutes)
{
    Ticker t;
    const int bound = AlarmTimer::max_catch_up_seconds;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(1, 0, 0), true));                     // an hour back
    t.timer.add_alarm(AlarmKey(QDate(), QTime(2, 0, 0).addSecs(1 - bound), true)); // oldest second kept
    t.timer.add_alarm(AlarmKey(QDate(), QTime(2, 0, 0).addSecs(-bound), true));    // just too old
    t.tick_at(at(10, 0, 59, 0));
    t.tick_at(at(10, 2, 0, 0));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily " + QTime(2, 0, 0).addSecs(1 - bound)
                                                                .toString("hh:mm:ss")
                                                                .toStdString()}));
}

TEST(AlarmTimer, catching_up_crosses_midnight_into_the_new_date)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(2024, 3, 11), QTime(0, 0, 1), true));
    t.tick_at(at(10, 23, 59, 58));
    t.tick_at(at(11, 0, 0, 5));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"11.03 00:00:01"}));
}

TEST(AlarmTimer, clock_set_back_a_little_repeats_no_alarm)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.run(at(10, 0, 4, 59), at(10, 0, 5, 10));
    t.run(at(10, 0, 4, 55), at(10, 0, 5, 20)); // an NTP step of 15 s back
    EXPECT_EQ(t.fired.size(), 1u);
    EXPECT_EQ(t.steps, std::vector<qint64>{-15});
}

// A round that ran at a time the clock passes again after a step back does not run twice; the
// alarms of times not checked before fire as usual, and so do later days.
TEST(AlarmTimer, clock_set_back_fires_no_alarm_twice)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(), QTime(1, 5, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 6, 0), false));
    t.run(at(10, 0, 59, 0), at(10, 1, 10, 0)); // 01:05 fires
    t.step_to(at(10, 0, 3, 0));                // corrected back by an hour
    t.run(at(10, 0, 3, 1), at(10, 1, 20, 0));  // 00:05 and 00:06 were never checked: they fire
    t.run(at(11, 0, 4, 50), at(11, 1, 5, 10)); // the next day everything fires again
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily 01:05:00", "daily 00:05:00", "daily 00:06:00",
                                                 "daily 00:05:00", "daily 01:05:00"}));
    ASSERT_EQ(t.steps.size(), 1u);
    EXPECT_EQ(t.steps[0], -(3600 + 7 * 60 + 1)); // 01:10:00 + 1 s would have been next
}

// Time sync after boot moves the clock days ahead: no alarm of the skipped days fires, the next
// one after the step does.
TEST(AlarmTimer, clock_stepped_forward_runs_each_alarm_at_its_next_time)
{
    Ticker t;
    for (int hour = 0; hour < 24; ++hour)
        t.timer.add_alarm(AlarmKey(QDate(), QTime(hour, 5, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(2024, 3, 12), QTime(0, 0, 0), true));
    t.run(at(10, 10, 4, 58), at(10, 10, 5, 1));
    t.step_to(at(13, 10, 3, 0)); // three days on, two minutes before the hourly alarm
    EXPECT_EQ(t.fired, std::vector<std::string>{"daily 10:05:00"});
    t.run(at(13, 10, 3, 1), at(13, 11, 5, 0));
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily 10:05:00", "daily 10:05:00", "daily 11:05:00"}));
    ASSERT_EQ(t.steps.size(), 1u);
    EXPECT_EQ(t.steps[0], 3 * 86400 - 2 * 60 - 2);

    // A step of a minute or two is caught up like a late loop: nothing is skipped.
    t.fired.clear();
    t.run(at(13, 12, 3, 50), at(13, 12, 4, 0));
    t.step_to(at(13, 12, 5, 30));
    EXPECT_EQ(t.fired, std::vector<std::string>{"daily 12:05:00"});
    EXPECT_EQ(t.steps.size(), 1u);
}

TEST(AlarmTimer, cleared_alarms_never_fire)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.tick_at(at(10, 0, 4, 0));
    t.timer.clear_all_alarms();
    t.tick_at(at(10, 0, 5, 30));
    EXPECT_TRUE(t.fired.empty());
    EXPECT_TRUE(t.timer.get_all_alarms().isEmpty());
}
