// Nothing read from a meter is lost on the way to the broker, whatever breaks in between: the
// broker gone for hours, the service killed between two polls, a meter off the network for hours,
// an event log so full that it overwrites its oldest records. Hours pass in minutes.
#include "no_loss_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

template <typename T>
std::set<T> missing(const std::set<T>& expected, const std::set<T>& got)
{
    std::set<T> out;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::inserter(out, out.end()));
    return out;
}

std::string times_text(const std::set<uint32_t>& times)
{
    std::string text;
    for (uint32_t t : times)
        text += " " + QDateTime::fromSecsSinceEpoch(t - kZoneOffset, Qt::UTC)
                          .toString("dd.MM hh:mm")
                          .toStdString();
    return text;
}

// Answering meters with an event log that fills quickly: several records per log every hour.
QJsonObject busy_event_logs(int history_days)
{
    return {{"events_per_day", 48}, {"history_days", history_days}};
}

} // namespace

class NoLossHourRows : public NoLossEndToEndTest {
protected:
    // A few minutes before the hourly poll: at this speed the start of the processes takes some.
    void SetUp() override
    {
        NoLossEndToEndTest::SetUp();
        start_ = hour_of(start_).addSecs(2 * 60);
    }

    // The first poll's two hour rows from every answering meter.
    void wait_for_first_hour_rows()
    {
        ASSERT_TRUE(wait_until(
            [&] {
                read_uplinks();
                return every_answering_meter_sent_two_hour_rows();
            },
            kWaitMs))
            << diagnostics();
    }

    // The payload times of every hour from the row before the service's first poll to `last_hour`.
    std::set<uint32_t> hours_up_to(const QDateTime& last_hour) const
    {
        std::set<uint32_t> times;
        for (QDateTime t = hour_of_next_poll(service_started_).addSecs(-3600); t <= last_hour; t = t.addSecs(3600))
            times.insert(payload_time(t));
        return times;
    }

    // Waits until every answering meter has sent every row of `expected`; reports what is missing.
    void expect_all_hour_rows(const std::set<uint32_t>& expected, int timeout_ms)
    {
        const bool complete = wait_until(
            [&] {
                read_uplinks();
                return std::all_of(kAnswering.begin(), kAnswering.end(),
                                   [&](uint32_t m) { return missing(expected, hour_times(m)).empty(); });
            },
            timeout_ms);
        for (uint32_t meter : kAnswering)
            EXPECT_EQ(times_text(missing(expected, hour_times(meter))), "")
                << "hour rows of meter " << meter << " never arrived";
        EXPECT_TRUE(complete) << diagnostics();
    }

    // Every row up to a meter's stored position either reached the broker or waits in the outbox:
    // the position never runs ahead of the rows it stands for (uplinks published just before the
    // kill may still be on their way to the listener).
    void expect_positions_covered_by_delivered_or_stored_rows()
    {
        const std::map<uint32_t, uint32_t> positions = stored_hour_positions();
        ASSERT_FALSE(positions.empty()) << "no hour-profile positions stored";
        const std::set<uint32_t> hours = hours_up_to(hour_of(sim_now()));
        std::map<uint32_t, std::set<uint32_t>> uncovered;
        const auto find_uncovered = [&] {
            read_uplinks();
            uncovered.clear();
            for (uint32_t meter : kAnswering) {
                const auto it = positions.find(meter);
                if (it == positions.end())
                    continue;
                std::set<uint32_t> covered = hour_times(meter);
                const std::set<uint32_t> waiting = outbox_hour_times(meter);
                covered.insert(waiting.begin(), waiting.end());
                std::set<uint32_t> behind;
                std::copy_if(hours.begin(), hours.upper_bound(it->second), std::inserter(behind, behind.end()),
                             [&](uint32_t t) { return covered.count(t) == 0; });
                if (!behind.empty())
                    uncovered[meter] = behind;
            }
            return uncovered.empty();
        };
        EXPECT_TRUE(wait_until(find_uncovered, 30000));
        for (const auto& [meter, behind] : uncovered)
            ADD_FAILURE() << "meter " << meter << ": position past rows that are neither delivered nor stored:"
                          << times_text(behind);
    }

    // Once every row has arrived, each meter's stored position is its newest row that arrived
    // (positions are committed within a second of their uplinks).
    void expect_positions_at_newest_rows()
    {
        std::map<uint32_t, uint32_t> positions;
        const bool match = wait_until(
            [&] {
                read_uplinks();
                positions = stored_hour_positions();
                return std::all_of(kAnswering.begin(), kAnswering.end(), [&](uint32_t m) {
                    const std::set<uint32_t> times = hour_times(m);
                    return !times.empty() && positions.count(m) != 0 && positions.at(m) == *times.rbegin();
                });
            },
            30000);
        for (uint32_t meter : kAnswering) {
            const std::set<uint32_t> times = hour_times(meter);
            EXPECT_EQ(times_text({positions.count(meter) != 0 ? positions.at(meter) : 0U}),
                      times_text({times.empty() ? 0U : *times.rbegin()}))
                << "stored position of meter " << meter << " against its newest row that arrived";
        }
        EXPECT_TRUE(match);
    }

    // The hour of the first hourly poll (five past) at or after `t`.
    static QDateTime hour_of_next_poll(const QDateTime& t) { return hour_of(t.addSecs(3600 - 5 * 60)); }
};

TEST_F(NoLossHourRows, rows_read_while_the_broker_is_gone_for_three_hours_all_arrive_when_it_is_back)
{
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_relay());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator());
    ASSERT_NO_FATAL_FAILURE(start_fast_service());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_hour_rows());

    relay_.stop();
    const QDateTime outage_start = sim_now();
    ASSERT_TRUE(wait_until([&] { return read_file("service.out").contains("Broker connection ended"); }, 60000))
        << "the service did not notice the broker was gone\n"
        << diagnostics();
    ASSERT_TRUE(wait_for_sim_time(outage_start.addSecs(3 * 3600)));
    ASSERT_NO_FATAL_FAILURE(start_relay());

    const QDateTime last_hour = hour_of_next_poll(sim_now());
    expect_all_hour_rows(hours_up_to(last_hour), real_ms_until(last_hour.addSecs(10 * 60)));
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
}

TEST_F(NoLossHourRows, rows_of_five_hours_a_meter_was_unreachable_arrive_once_it_answers_again)
{
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator());
    ASSERT_NO_FATAL_FAILURE(start_fast_service());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_hour_rows());

    // Every meter is off the network: connections are refused.
    simulator_.stop();
    ASSERT_TRUE(wait_for_sim_time(sim_now().addSecs(5 * 3600)));
    ASSERT_NO_FATAL_FAILURE(restart_simulator());

    const QDateTime last_hour = hour_of_next_poll(sim_now());
    expect_all_hour_rows(hours_up_to(last_hour), real_ms_until(last_hour.addSecs(10 * 60)));
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
}

// Killed as soon as the first uplink of the second round is on its way, while the other meters'
// answers are still to come: no stored position is ahead of the rows kept or delivered, after the
// restart every hour row arrives (some perhaps twice), and the positions end at the rows that arrived.
TEST_F(NoLossHourRows, rows_of_a_round_the_service_was_killed_in_all_arrive_after_its_restart)
{
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator());
    ASSERT_NO_FATAL_FAILURE(start_fast_service());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_hour_rows());
    const int first_round = read_file("service.out").count("Sending varnok5");
    ASSERT_TRUE(wait_until([&] { return read_file("service.out").count("Sending varnok5") > first_round; }, kWaitMs))
        << diagnostics();
    kill_service();
    expect_positions_covered_by_delivered_or_stored_rows();
    ASSERT_NO_FATAL_FAILURE(start_fast_service());

    const QDateTime last_hour = hour_of_next_poll(sim_now());
    expect_all_hour_rows(hours_up_to(last_hour), real_ms_until(last_hour.addSecs(10 * 60)));
    expect_positions_at_newest_rows();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
}

// A late first contact keeps its rows. The broker is gone before the fleet's first poll and the
// outbox takes only a few uplinks, so most meters' first reads are held back for more than an hour;
// once the broker is back, every meter's hour rows form one unbroken run from the last two rows
// before its first due poll on, exactly as for the meters whose first read came on time.
TEST_F(NoLossHourRows, first_reads_held_back_for_an_hour_keep_the_rows_of_their_first_due_time)
{
    // Ten minutes before the hour: time to start and to lose the broker before the first poll.
    start_ = start_.addSecs(-12 * 60);
    QJsonArray fleet;
    std::vector<uint32_t> meters;
    for (uint32_t number = 31000101; number <= 31000110; ++number) {
        fleet.append(QJsonObject{{"number", static_cast<qint64>(number)}});
        meters.push_back(number);
    }
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_relay());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator({{"meter_list", fleet}}));
    // One meter at a time, and room for the first rows of three: the others' first reads wait.
    ASSERT_NO_FATAL_FAILURE(start_fast_service("[uspd_params]\nmax_sessions=1\n[outbox]\nmax_messages=6\n"));
    const QDateTime first_poll = hour_of_next_poll(service_started_).addSecs(5 * 60);
    ASSERT_TRUE(wait_until([&] { return read_file("service.out").contains("Connected to broker node"); }, 60000))
        << diagnostics();
    relay_.stop();
    ASSERT_LT(sim_now(), first_poll) << "the broker was still there at the first poll";

    // Held over the first poll and the next one.
    ASSERT_TRUE(wait_for_sim_time(first_poll.addSecs(75 * 60)));
    ASSERT_TRUE(read_file("service.out").contains("Outbox full")) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(start_relay());

    const QDateTime last_hour = hour_of_next_poll(sim_now());
    const std::set<uint32_t> expected = hours_up_to(last_hour);
    const bool complete = wait_until(
        [&] {
            read_uplinks();
            return std::all_of(meters.begin(), meters.end(),
                               [&](uint32_t m) { return missing(expected, hour_times(m)).empty(); });
        },
        real_ms_until(last_hour.addSecs(10 * 60)));
    for (uint32_t meter : meters)
        EXPECT_EQ(times_text(missing(expected, hour_times(meter))), "")
            << "hour rows of meter " << meter << " never arrived";
    EXPECT_TRUE(complete) << diagnostics();
    // The first reads that came late said so.
    EXPECT_TRUE(read_file("service.out").contains("comes after its first due time")) << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
}

class NoLossEvents : public NoLossEndToEndTest {
protected:
    // The event logs are read every two hours, on the even hours; the run starts three minutes
    // before one of them.
    void SetUp() override
    {
        NoLossEndToEndTest::SetUp();
        QDateTime hour = hour_of(start_);
        if (hour.time().hour() % 2 == 0)
            hour = hour.addSecs(3600);
        start_ = hour.addSecs(57 * 60);
        first_poll_ = hour.addSecs(3600);
    }

    // Every record the answering meters logged well between two event-log polls has arrived
    // (the meters' clocks may run a minute off the service's).
    void expect_events_between(const QDateTime& poll, const QDateTime& later_poll)
    {
        std::map<uint32_t, std::set<EventRecord>> expected;
        for (uint32_t meter : kAnswering) {
            expected[meter] = meter_events(meter, poll.addSecs(10 * 60), later_poll.addSecs(-10 * 60));
            ASSERT_FALSE(expected[meter].empty()) << "meter " << meter << " logged nothing";
        }
        const bool complete = wait_until(
            [&] {
                read_uplinks();
                return std::all_of(kAnswering.begin(), kAnswering.end(), [&](uint32_t m) {
                    return missing(expected[m], received_events(m)).empty();
                });
            },
            180000);
        for (uint32_t meter : kAnswering) {
            const auto lost = missing(expected[meter], received_events(meter));
            EXPECT_TRUE(lost.empty()) << "meter " << meter << ": " << lost.size() << " of " << expected[meter].size()
                                      << " event records never arrived:" << describe(lost);
        }
        EXPECT_TRUE(complete) << diagnostics();
    }

    QDateTime first_poll_;
};

TEST_F(NoLossEvents, events_logged_while_the_service_was_killed_arrive_after_its_restart)
{
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator(busy_event_logs(2)));
    ASSERT_NO_FATAL_FAILURE(start_fast_service());

    // Killed after the second poll of the logs, with an hour of events to come before the restart.
    const QDateTime second_poll = first_poll_.addSecs(2 * 3600);
    ASSERT_TRUE(wait_for_sim_time(second_poll.addSecs(15 * 60)));
    kill_service();
    ASSERT_TRUE(wait_for_sim_time(second_poll.addSecs(75 * 60)));
    ASSERT_NO_FATAL_FAILURE(start_fast_service());

    const QDateTime third_poll = second_poll.addSecs(2 * 3600);
    ASSERT_TRUE(wait_for_sim_time(third_poll.addSecs(15 * 60)));
    expect_events_between(first_poll_, third_poll);
}

// A log is full from the start, and overwrites its oldest record with every new one.
QJsonObject full_event_logs()
{
    QJsonObject config = busy_event_logs(1);
    config.insert("profile_entries", 16);
    return config;
}

TEST_F(NoLossEvents, new_events_keep_arriving_while_the_full_event_log_overwrites_its_oldest)
{
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator(full_event_logs()));
    ASSERT_NO_FATAL_FAILURE(start_fast_service());

    // From the second poll on the service has seen the logs full; two more polls follow.
    const QDateTime second_poll = first_poll_.addSecs(2 * 3600);
    const QDateTime fourth_poll = first_poll_.addSecs(6 * 3600);
    ASSERT_TRUE(wait_for_sim_time(fourth_poll.addSecs(15 * 60)));
    expect_events_between(second_poll, fourth_poll);
}

TEST_F(NoLossEvents, events_logged_between_the_first_and_second_poll_of_a_full_event_log_arrive)
{
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator(full_event_logs()));
    ASSERT_NO_FATAL_FAILURE(start_fast_service());

    const QDateTime second_poll = first_poll_.addSecs(2 * 3600);
    ASSERT_TRUE(wait_for_sim_time(second_poll.addSecs(2 * 3600 + 15 * 60)));
    expect_events_between(first_poll_, second_poll);
}
