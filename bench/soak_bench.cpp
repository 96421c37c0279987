// A day at fleet size: nothing the meters hold may be lost, and the service must not grow.
//
// The service binary polls N simulated meters (one meter_simulator process, a port each, every
// answer `delay_ms` late as over a modem) with the standard task set through `hours` simulated
// hours; both clocks run `speed` times as fast as real time. 5 % of the meters never answer; every
// other meter corrupts (wrong FCS) 1 % of its frames and drops the connection instead of 1 % more,
// so 2 % of the frames go wrong and reads fail part-way. The service reaches the broker through a
// relay (tests/app/broker_relay.py); an independent listener is bound to the broker directly and
// never cut. During the run:
//   - at a quarter of the period, for 30 simulated minutes, the relay is down (the broker gone,
//     as the service sees it: connections cut, new ones refused);
//   - past the middle, six minutes into an hourly round, the service is killed with SIGKILL and
//     started again at once, its clock where the meters' clocks are then;
//   - at three quarters, the broker is gone for 30 simulated minutes again.
// After the period the rounds go on until every expected row has arrived (or six simulated hours
// have passed), then every hour-profile row and event record on the broker (meter, table, capture
// time; repeated deliveries counted once) is counted against what the answering meters hold: one
// hour row per hour from the hour before the first hourly poll, and the event records of their
// own logs (as the simulator lists them on SIGUSR2) from the first event-log poll to the end of
// the period, after the service's first contact with each log.
//
// Arguments: meters, hours, speed, delay_ms; the registered run takes them from S2V_SOAK_METERS
// (10000), S2V_SOAK_HOURS (24), S2V_SOAK_SPEED (6) and S2V_SOAK_DELAY_MS (50). Broker: S2V_BROKER_*
// of scripts/broker-env; scripts/soak-bench runs this against a RabbitMQ node of its own. Meters
// listen on free ports from S2V_SOAK_FIRST_PORT (22000) up to 32767, below the ephemeral range; the
// relay on S2V_SOAK_RELAY_PORT (21990). S2V_BENCH_KEEP_DIR=1 keeps the working directory. Reported:
//   rows_expected    hour rows and event records the answering meters hold for the period
//   rows_delivered   of those, how many reached the broker (at least once)
//   missing          rows_expected - rows_delivered: must be 0
//   missing_before_first_row  of the missing, hour rows older than the first one of their meter
//                    that arrived (a first read that came late and did not reach back)
//   duplicates       hour/event uplinks that repeated a row already delivered, and of them:
//   dup_after_outage_1, dup_after_kill, dup_after_outage_2  arrived within 90 simulated minutes
//                    after the broker came back or the service started again (sent again because
//                    their publish was never confirmed, or read again from a position the killed
//                    service had not stored yet)
//   dup_elsewhere    arrived at any other time
//   dup_newest_again of all duplicates, those that repeated the newest row of their table delivered
//                    so far: every poll reads the last row it delivered again, by design
//   uplinks, undecoded  every uplink the listener received; those it could not decode
//   outbox_peak      the deepest outbox seen (sampled every five seconds)
//   rows_lost_lines  "Rows lost" lines (rows a meter overwrote before they were read)
//   logs_met         event logs whose first contact the service had logged when they were listed
//   records_before_late_contact  records of logs the service met only after they were listed (faults
//                    cut its earlier reads off), stamped before that contact: never sent, by
//                    design, and not expected
//   rss_first_round_MB  the service's resident memory once its first hourly round had ended and
//                    the outbox was empty
//   rss_before_kill_MB  the same just before the SIGKILL
//   rss_end_MB       the same after the last round, the outbox empty (the restarted service)
//   rss_growth_pct   rss_end_MB against rss_first_round_MB
//   service_cpu_s    CPU time of both service processes; sim_cpu_s the simulator's
//   catchup_sim_h    simulated hours after the period until every expected row had arrived
//   real_s           wall-clock seconds of the whole run (also the manual time)
#include "bench_files.h"
#include "fleet_run.h"
#include "free_ports.h"
#include "process_stats.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr uint32_t kSoakFirstMeter = 61000001;
constexpr int kSilentPerMille = 50;
constexpr int kOutageMin = 30;
constexpr int kDuplicateWindowMin = 90;

// When a duplicate arrived: after which event of the run, if within its window.
struct Window {
    std::string counter;
    QDateTime from;
};

class DuplicateSorter {
public:
    void opened(const std::string& counter, const QDateTime& at) { windows_.push_back({counter, at}); }
    // New duplicates seen at simulated time `now` go to the latest window still open.
    void add(int new_duplicates, const QDateTime& now)
    {
        if (new_duplicates <= 0)
            return;
        std::string counter = "dup_elsewhere";
        for (const Window& w : windows_)
            if (now >= w.from && now < w.from.addSecs(kDuplicateWindowMin * 60))
                counter = w.counter;
        counts_[counter] += new_duplicates;
    }
    void report(benchmark::State& state) const
    {
        for (const char* name : {"dup_after_outage_1", "dup_after_kill", "dup_after_outage_2", "dup_elsewhere"}) {
            const auto it = counts_.find(name);
            state.counters[name] = it == counts_.end() ? 0 : it->second;
        }
    }

private:
    std::vector<Window> windows_;
    std::map<std::string, int> counts_;
};

// The service's retry pauses run on its monotonic clock, which the sped-up clocks leave at real
// time: each pause of the default settings is given in real minutes (at least one) so that the
// retries come about when they would in the field.
QString retry_settings(int speed)
{
    const auto scaled = [speed](std::initializer_list<int> minutes) {
        QStringList out;
        for (const int m : minutes)
            out << QString::number(std::max(1, (m + speed / 2) / speed));
        return out.join(',');
    };
    return QStringLiteral("[retries]\nhourly_pauses_min=%1\ndaily_pauses_min=%2\nmonthly_pauses_min=%3\n")
        .arg(scaled({5, 15, 30}), scaled({30, 120, 360}), scaled({60, 360, 1440}));
}

bool silent_meter(int i, int meters)
{
    const int silent = meters * kSilentPerMille / 1000;
    return silent > 0 && i % (meters / silent) == 0 && i / (meters / silent) < silent;
}

void BM_Soak(benchmark::State& state)
{
    const int meters = static_cast<int>(state.range(0));
    const int hours = static_cast<int>(state.range(1));
    const int delay_ms = static_cast<int>(state.range(3));
    if (hours < 4) {
        state.SkipWithError("at least 4 simulated hours: two outages and a restart must fit");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer real;
        real.start();
        Run run(static_cast<int>(state.range(2)));
        const auto fail = [&](const std::string& why) {
            run.show_failure(why);
            state.SkipWithError(why.c_str());
        };

        const std::vector<int> ports =
            free_ports(env_or("S2V_SOAK_FIRST_PORT", "22000") + QStringLiteral("-32767"), meters);
        if (ports.empty()) {
            fail("not enough free ports from S2V_SOAK_FIRST_PORT to 32767");
            return;
        }
        QJsonArray list;
        std::vector<uint32_t> answering;
        for (int i = 0; i < meters; ++i) {
            const uint32_t number = kSoakFirstMeter + static_cast<uint32_t>(i);
            QJsonObject meter{{"number", static_cast<qint64>(number)}, {"port", ports[static_cast<std::size_t>(i)]}};
            // Silent meters, spread evenly through the list, take the connection and never answer.
            if (silent_meter(i, meters))
                meter.insert("faults", QJsonArray{QStringLiteral("no_answer")});
            else
                answering.push_back(number);
            list.append(meter);
        }
        run.write_simulator_config(
            list, delay_ms, {QStringLiteral("corrupt_fcs,probability=0.01"), QStringLiteral("drop,probability=0.01")});

        run.relay_port = static_cast<quint16>(env_or("S2V_SOAK_RELAY_PORT", "21990").toUInt());
        if (const std::string failed = run.start_all(QStringLiteral("soak"), retry_settings(static_cast<int>(state.range(2)))); !failed.empty()) {
            fail(failed);
            return;
        }
        const QDateTime service_start = run.service_start;
        const QString prefix = run.prefix;

        Delivered delivered(run.path("uplinks.jsonl"), prefix.toStdString());
        DuplicateSorter sorter;
        int duplicates_seen = 0;
        int outbox_peak = 0;
        QElapsedTimer since_sample;
        since_sample.start();
        const auto poll = [&] {
            delivered.update();
            sorter.add(delivered.duplicates() - duplicates_seen, run.sim_now());
            duplicates_seen = delivered.duplicates();
            if (since_sample.elapsed() >= 5000) {
                outbox_peak = std::max(outbox_peak, run.outbox_depth());
                since_sample.restart();
            }
        };
        const auto wait_sim = [&](const QDateTime& t) {
            wait_until([&] {
                poll();
                return run.sim_now() >= t;
            }, run.real_ms_until(t) + 60000);
        };
        const auto wait_outbox_empty = [&](qint64 timeout_ms) {
            return wait_until([&] {
                poll();
                return run.outbox_depth() == 0;
            }, timeout_ms);
        };
        const auto outage = [&](const QDateTime& at, const char* counter) {
            wait_sim(at);
            run.relay.stop();
            wait_sim(at.addSecs(kOutageMin * 60));
            const bool back = run.start_relay();
            sorter.opened(counter, run.sim_now());
            return back;
        };

        // The first hourly round (five past), its uplinks confirmed: the memory it left behind.
        const QDateTime first_hour = hour_of_next_poll(service_start);
        const QDateTime first_hourly_poll = first_hour.addSecs(5 * 60);
        wait_sim(first_hourly_poll);
        const int log_at_poll = read_file(run.path("service.out")).size();
        wait_until([&] {
            poll();
            return read_file(run.path("service.out")).indexOf("All meters requested", log_at_poll) >= 0;
        }, run.real_ms_until(first_hourly_poll.addSecs(3600)) + 60000);
        wait_outbox_empty(600000);
        const double rss_first_round = rss_mb(run.service->processId());

        const QDateTime period_end = service_start.addSecs(hours * 3600);
        const QDateTime outage_1 = hour_of(service_start.addSecs(hours * 900)).addSecs(50 * 60);
        const QDateTime kill_at = hour_of(service_start.addSecs(hours * 1800)).addSecs(3600 + 6 * 60);
        const QDateTime outage_2 = hour_of(service_start.addSecs(hours * 2700)).addSecs(50 * 60);
        if (!outage(outage_1, "dup_after_outage_1")) {
            fail("the relay did not start again");
            return;
        }

        wait_sim(kill_at);
        const qint64 first_pid = run.service->processId();
        double service_cpu = cpu_seconds(first_pid);
        const double rss_before_kill = rss_mb(first_pid);
        run.service.stop();
        if (!run.start_service().isValid()) {
            fail("the service did not start again");
            return;
        }
        sorter.opened("dup_after_kill", run.sim_now());

        if (!outage(outage_2, "dup_after_outage_2")) {
            fail("the relay did not start again");
            return;
        }
        wait_sim(period_end);

        // Every hour row of the answering meters up to the first hourly poll after the period.
        const QDateTime last_hour = hour_of_next_poll(period_end);
        std::set<Row> expected;
        for (const uint32_t meter : answering)
            for (QDateTime h = first_hour.addSecs(-3600); h <= last_hour; h = h.addSecs(3600))
                expected.insert({meter, -1, payload_time(h), 0});
        // Their event records from the first event-log poll to the end of the period (the meters'
        // clocks may run a minute off the service's), read once the logs have been polled after it.
        const QDateTime events_from = kFirstEventPoll.addSecs(10 * 60);
        const QDateTime events_to = period_end.addSecs(-10 * 60);
        const QDateTime even = next_even_hour(period_end);
        wait_sim(even.addSecs(20 * 60));
        std::size_t logs_met = 0;
        // What the simulator holds, not read over the air: read back with meter_read beside the
        // service's polls and through the frame faults, the 9,500 answering meters of a full run
        // took more than two hours.
        if (!held_events(run, answering, events_from, events_to, expected, logs_met)) {
            fail("the simulator wrote no event-log file");
            return;
        }
        // Logs that faults kept from their first contact until after the read-back are met later.
        std::size_t met_late = 0;
        QElapsedTimer since_contacts;
        since_contacts.start();
        const bool complete = wait_until([&] {
            poll();
            if (since_contacts.elapsed() >= 10000) {
                met_late += drop_before_first_contact(expected, read_file(run.path("service.out")));
                since_contacts.restart();
            }
            return delivered.missing_of(expected) == 0;
        }, run.real_ms_until(period_end.addSecs(6 * 3600)) + 120000);
        const double catchup_sim_h = static_cast<double>(period_end.secsTo(run.sim_now())) / 3600.0;
        wait_outbox_empty(600000);
        QThread::msleep(3000);
        poll();
        met_late += drop_before_first_contact(expected, read_file(run.path("service.out")));

        const std::size_t missing = delivered.missing_of(expected);
        std::size_t before_first_row = 0;
        for (const Row& row : expected) {
            const auto& [meter, table, time, last] = row;
            if (table < 0 && !delivered.has(row) && time < delivered.first_hour_row(meter))
                ++before_first_row;
        }
        if (!complete)
            show_missing(expected, delivered);
        const double rss_end = rss_mb(run.service->processId());
        service_cpu += cpu_seconds(run.service->processId());
        const QByteArray log = read_file(run.path("service.out"));
        const double real_s = static_cast<double>(real.elapsed()) / 1000.0;
        state.SetIterationTime(real_s);
        state.counters["rows_expected"] = static_cast<double>(expected.size());
        state.counters["rows_delivered"] = static_cast<double>(expected.size() - missing);
        state.counters["missing"] = static_cast<double>(missing);
        state.counters["missing_before_first_row"] = static_cast<double>(before_first_row);
        state.counters["duplicates"] = delivered.duplicates();
        state.counters["dup_newest_again"] = delivered.newest_again();
        sorter.report(state);
        state.counters["uplinks"] = delivered.uplinks();
        state.counters["undecoded"] = delivered.undecoded();
        state.counters["outbox_peak"] = outbox_peak;
        state.counters["rows_lost_lines"] = log.count("Rows lost");
        state.counters["logs_met"] = static_cast<double>(logs_met);
        state.counters["records_before_late_contact"] = static_cast<double>(met_late);
        state.counters["rss_first_round_MB"] = rss_first_round;
        state.counters["rss_before_kill_MB"] = rss_before_kill;
        state.counters["rss_end_MB"] = rss_end;
        state.counters["rss_growth_pct"] = rss_first_round > 0 ? (rss_end / rss_first_round - 1) * 100 : 0;
        state.counters["service_cpu_s"] = service_cpu;
        state.counters["sim_cpu_s"] = cpu_seconds(run.simulator->processId());
        state.counters["catchup_sim_h"] = catchup_sim_h;
        state.counters["real_s"] = real_s;
        ::kill(static_cast<pid_t>(run.service->processId()), SIGTERM);
        run.service->waitForFinished(30000);
    }
}

// The run's size from the environment (scripts/soak-bench sets it from its options).
void soak_size(benchmark::internal::Benchmark* b)
{
    b->Args({env_or("S2V_SOAK_METERS", "10000").toLongLong(), env_or("S2V_SOAK_HOURS", "24").toLongLong(),
             env_or("S2V_SOAK_SPEED", "6").toLongLong(), env_or("S2V_SOAK_DELAY_MS", "50").toLongLong()});
}

} // namespace

BENCHMARK(BM_Soak)
    ->ArgNames({"meters", "hours", "speed", "delay_ms"})
    ->Apply(soak_size)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
