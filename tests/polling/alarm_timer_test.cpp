#include "alarm_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Ticks the timer by hand on a manual clock and records every alarm as "dd.MM hh:mm:ss".
struct Ticker {
    ManualClock clock{QDateTime(QDate(2024, 3, 9), QTime(23, 59, 0))};
    AlarmTimer timer{clock};
    std::vector<std::string> fired;

    Ticker()
    {
        QObject::connect(&timer, &AlarmTimer::alarm, [this](QDate d, QTime t) {
            fired.push_back((d.isNull() ? QString("daily") : d.toString("dd.MM")).toStdString() + " " +
                            t.toString("hh:mm:ss").toStdString());
        });
    }
    void tick_at(const QDateTime& t)
    {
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
}

TEST(AlarmTimer, clock_set_back_far_fires_repeating_alarms_again_but_not_fired_one_shots)
{
    Ticker t;
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 5, 0), true));
    t.timer.add_alarm(AlarmKey(QDate(), QTime(0, 6, 0), false));
    t.run(at(10, 0, 4, 59), at(10, 0, 6, 1));
    t.tick_at(at(10, 1, 0, 0));
    t.run(at(10, 0, 4, 59), at(10, 0, 6, 1)); // corrected back by almost an hour
    EXPECT_EQ(t.fired, (std::vector<std::string>{"daily 00:05:00", "daily 00:06:00", "daily 00:05:00"}));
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
