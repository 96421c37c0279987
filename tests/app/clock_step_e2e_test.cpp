// The controller's own clock stepped while the service runs, with both clocks sixty times fast:
// the controller booted 3 days behind its meters, time sync moves it 3 days forward, and later a
// correction takes it an hour back. Rounds, uplinks and read positions that follow.
#include "no_loss_fixture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {
class ClockStepEndToEndTest : public NoLossEndToEndTest {
protected:
    // The service's clock is `t` from now on, running as fast as the meters'.
    void set_service_clock(const QDateTime& t)
    {
        ASSERT_TRUE(write_file(faketime_file_,
                               ("@" + t.toString("yyyy-MM-dd hh:mm:ss") + QStringLiteral(" x%1\n").arg(kSpeed)).toUtf8()));
    }

    // The alarms the service logged after `from` bytes of its log ("11:05:00", ...).
    std::vector<std::string> alarms_after(int from) const
    {
        std::vector<std::string> alarms;
        const QRegularExpression alarm(R"(Alarm occured at (\S+))");
        for (const QByteArray& line : read_file("service.out").mid(from).split('\n')) {
            const QRegularExpressionMatch m = alarm.match(QString::fromUtf8(line));
            if (m.hasMatch())
                alarms.push_back(m.captured(1).toStdString());
        }
        return alarms;
    }

    // Every answering meter sent the row of this payload time, and its position is stored.
    bool every_meter_sent_row(uint32_t time)
    {
        read_uplinks();
        for (uint32_t meter : kAnswering) {
            if (hour_times(meter).count(time) == 0)
                return false;
        }
        const std::map<uint32_t, uint32_t> positions = stored_hour_positions();
        return std::all_of(kAnswering.begin(), kAnswering.end(), [&](uint32_t meter) {
            const auto it = positions.find(meter);
            return it != positions.end() && it->second >= time;
        });
    }

    // Stored positions never move back: each is at least where it was before.
    void expect_positions_not_behind(const std::map<uint32_t, uint32_t>& before,
                                     const std::map<uint32_t, uint32_t>& now) const
    {
        for (const auto& [meter, position] : before) {
            SCOPED_TRACE("meter " + std::to_string(meter));
            ASSERT_EQ(now.count(meter), 1u);
            EXPECT_GE(now.at(meter), position);
        }
    }
};
} // namespace

TEST_F(ClockStepEndToEndTest, steps_forward_3_days_and_back_an_hour_run_each_round_once_and_lose_no_row)
{
    faketime_file_ = path("faketime.rc");
    // The meters start late in the hour and the controller's clock two minutes before its hourly
    // round: the round after the step forward comes minutes later, not an hour.
    start_ = start_.addSecs(40 * 60);
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator());
    const QDateTime boot = sim_now().addDays(-3);
    ASSERT_NO_FATAL_FAILURE(set_service_clock(QDateTime(boot.date(), QTime(boot.time().hour(), 3), Qt::UTC)));
    ASSERT_NO_FATAL_FAILURE(start_service());

    // The first hourly round, three days behind: the meters give their last two rows.
    ASSERT_TRUE(wait_until(
                    [&] {
                        read_uplinks();
                        return every_answering_meter_sent_two_hour_rows();
                    },
                    kWaitMs))
        << diagnostics();
    const uint32_t newest = *hour_times(kAnswering.front()).rbegin();
    ASSERT_TRUE(wait_until([&] { return every_meter_sent_row(newest); }, 60000)) << diagnostics();
    const std::map<uint32_t, uint32_t> positions_before = stored_hour_positions();
    const QDateTime first_hour = hour_of(sim_now());

    // Time sync: 3 days forward (and some minutes), shortly before the next hourly round.
    const int before_forward = read_file("service.out").size();
    ASSERT_NO_FATAL_FAILURE(set_service_clock(sim_now()));
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Controller clock stepped forward by 3 d 0"); }, 60000))
        << diagnostics();
    const QDateTime second_hour = first_hour.addSecs(3600);
    ASSERT_TRUE(wait_until([&] { return every_meter_sent_row(newest + 3600); }, real_ms_until(second_hour.addSecs(600))))
        << diagnostics();
    // Not a round for each of the 72 hours skipped, nor the day and month tasks of those days:
    // the next one after the step, and that only.
    const std::string hourly = second_hour.addSecs(5 * 60).toString("hh:mm:ss").toStdString();
    const std::vector<std::string> after_forward = alarms_after(before_forward);
    EXPECT_EQ(std::count(after_forward.begin(), after_forward.end(), hourly), 1) << diagnostics();
    for (const std::string& alarm : after_forward) {
        const QTime at = QTime::fromString(QString::fromStdString(alarm).right(8), "hh:mm:ss");
        const int into_hour = (second_hour.time().secsTo(at) + 86400) % 86400;
        EXPECT_LE(into_hour, 5 * 60) << alarm << " is not due between the step and the round\n" << diagnostics();
    }
    const std::map<uint32_t, uint32_t> positions_forward = stored_hour_positions();
    expect_positions_not_behind(positions_before, positions_forward);

    // A correction an hour back, after that round: it is not run again when its time comes back.
    ASSERT_TRUE(wait_for_sim_time(second_hour.addSecs(8 * 60)));
    const int before_back = read_file("service.out").size();
    ASSERT_NO_FATAL_FAILURE(set_service_clock(sim_now().addSecs(-3600)));
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Controller clock stepped back by"); }, 60000))
        << diagnostics();
    EXPECT_TRUE(QRegularExpression(R"(Controller clock stepped back by 0[01]:\d\d:\d\d \(\d+ s\))")
                    .match(QString::fromUtf8(read_file("service.out")))
                    .hasMatch())
        << diagnostics();
    // The service's next hourly round is 12:05 by its clock, when the meters are at 13:05: the
    // rows of the hours between come from the stored positions.
    const QDateTime last_hour = second_hour.addSecs(2 * 3600);
    ASSERT_TRUE(wait_until([&] { return every_meter_sent_row(newest + 3 * 3600); },
                           real_ms_until(last_hour.addSecs(600))))
        << diagnostics();
    const std::string& repeated = hourly;
    const std::string next = second_hour.addSecs(3600 + 5 * 60).toString("hh:mm:ss").toStdString();
    const std::vector<std::string> after_back = alarms_after(before_back);
    EXPECT_EQ(std::count(after_back.begin(), after_back.end(), repeated), 0) << diagnostics();
    EXPECT_EQ(std::count(after_back.begin(), after_back.end(), next), 1) << diagnostics();
    expect_positions_not_behind(positions_forward, stored_hour_positions());

    // Every hour from the first two rows on arrived, the gaps filled from the stored positions.
    for (uint32_t meter : kAnswering) {
        SCOPED_TRACE("meter " + std::to_string(meter));
        const std::set<uint32_t> times = hour_times(meter);
        for (uint32_t time = newest - 3600; time <= newest + 3 * 3600; time += 3600)
            EXPECT_EQ(times.count(time), 1u) << time;
    }
    EXPECT_EQ(read_file("service.out").count("Controller clock stepped"), 2) << diagnostics();
}
