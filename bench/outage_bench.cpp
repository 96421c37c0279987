// A long broker outage at fleet size, with a small outbox: nothing the meters hold may be lost.
//
// The service binary polls N simulated meters (one meter_simulator process, one TCP port per
// meter, every answer frame `delay_ms` late as over a modem) with the standard task set; both
// clocks run `speed` times as fast as real time, so that simulated hours pass in minutes. The service reaches the broker through a relay
// (tests/app/broker_relay.py); an independent pika listener is bound to the broker directly and
// never cut. After the first poll's hour rows have arrived, the relay is killed for `outage_h`
// simulated hours while the outbox cap is `cap` messages, then started again. The run waits until
// the outbox is empty and the rounds that follow have caught up, then counts on the broker every
// hour-profile row and every event record (meter, table, capture time; repeated deliveries counted
// once) against what the meters hold: one hour row per hour, and the event records the meters'
// own logs show (read back with meter_read) from the first event-log poll to the end of the outage.
//
// Broker: S2V_BROKER_* of scripts/broker-env; scripts/outage-bench runs this against a RabbitMQ
// node of its own. Meters listen on S2V_OUTAGE_FIRST_PORT (23000) and up, the relay on
// S2V_OUTAGE_RELAY_PORT (24900): a port fixed beforehand, since a port picked by the system could be
// taken by another program while the relay is down. S2V_BENCH_KEEP_DIR=1
// keeps the working directory. Reported:
//   rows_expected   hour rows and event records the meters hold for the period
//   rows_delivered  of those, how many reached the broker (at least once)
//   missing         rows_expected - rows_delivered: must be 0
//   duplicates      hour/event uplinks that repeated a row already delivered
//   uplinks         every uplink the listener received
//   outbox_peak     the deepest outbox seen during the outage (sampled)
//   hold_warnings   "Outbox full" WARNING lines; resume_infos: "Outbox has room again" INFO lines
//   left_for_later  reads held back while the outbox was full (summed over the "Outbox has room
//                   again" lines)
//   logs_met        event logs whose first contact the service logged (its read-position lines,
//                   switched on for this run alone); records before it are never sent, by design
//   rows_lost_lines "Rows lost" lines (rows a meter overwrote while reading was held back)
//   drain_s         real seconds from the broker's return to the first empty outbox
//   catchup_s       real seconds from the broker's return until every expected row had arrived
//   catchup_sim_h   the same in simulated hours
// Manual time is catchup_s.
#include "bench_files.h"
#include "fleet_run.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr uint32_t kFirstMeter = 51000001;

void BM_BrokerOutage(benchmark::State& state)
{
    const int meters = static_cast<int>(state.range(0));
    const int outage_h = static_cast<int>(state.range(1));
    const int cap = static_cast<int>(state.range(2));
    const int delay_ms = static_cast<int>(state.range(3));
    for (auto _ : state) {
        Run run(static_cast<int>(state.range(4)));
        const auto fail = [&](const std::string& why) {
            run.show_failure(why);
            state.SkipWithError(why.c_str());
        };

        QJsonArray list;
        const int first_port = env_or("S2V_OUTAGE_FIRST_PORT", "23000").toInt();
        for (int i = 0; i < meters; ++i)
            list.append(QJsonObject{{"number", static_cast<qint64>(kFirstMeter) + i}, {"port", first_port + i}});
        run.write_simulator_config(list, delay_ms);

        run.relay_port = static_cast<quint16>(env_or("S2V_OUTAGE_RELAY_PORT", "24900").toUInt());
        if (const std::string failed = run.start_all(QStringLiteral("outage"), QStringLiteral("[outbox]\nmax_messages=%1\n").arg(cap)); !failed.empty()) {
            fail(failed);
            return;
        }
        const QDateTime service_start = run.service_start;
        const QString prefix = run.prefix;

        // The first hour rows from every meter, then the outage. A meter met for the first time gives
        // its last two rows; one whose first hourly poll was skipped because the event-log round
        // before it overran is met an hour later: from its first row on, nothing may be missing.
        Delivered delivered(run.path("uplinks.jsonl"), prefix.toStdString());
        const QDateTime first_hour = hour_of_next_poll(service_start);
        int without_rows = meters;
        if (!wait_until(
                [&] {
                    delivered.update();
                    without_rows = 0;
                    for (int i = 0; i < meters; ++i)
                        if (!delivered.has_hour_row_from(kFirstMeter + static_cast<uint32_t>(i), payload_time(first_hour)))
                            ++without_rows;
                    return without_rows == 0;
                },
                run.real_ms_until(first_hour.addSecs(2 * 3600)) + 120000)) {
            fail("no hour rows from " + std::to_string(without_rows) + " meters");
            return;
        }
        std::map<uint32_t, uint32_t> first_rows;
        for (int i = 0; i < meters; ++i)
            first_rows[kFirstMeter + static_cast<uint32_t>(i)] = delivered.first_hour_row(kFirstMeter + static_cast<uint32_t>(i));
        run.relay.stop();
        const QDateTime outage_start = run.sim_now();
        int peak = 0;
        wait_until(
            [&] {
                delivered.update();
                peak = std::max(peak, run.outbox_depth());
                return run.sim_now() >= outage_start.addSecs(outage_h * 3600);
            },
            run.real_ms_until(outage_start.addSecs(outage_h * 3600)) + 60000);
        if (!run.start_relay()) {
            fail("the relay did not start again");
            return;
        }
        const QDateTime back = run.sim_now();
        QElapsedTimer since_back;
        since_back.start();
        double drain_s = -1;
        wait_until(
            [&] {
                delivered.update();
                if (drain_s < 0 && run.outbox_depth() == 0)
                    drain_s = static_cast<double>(since_back.elapsed()) / 1000.0;
                return drain_s >= 0;
            },
            600000);

        // Every hour row up to the first hourly poll after the broker came back.
        const QDateTime last_hour = hour_of_next_poll(back);
        std::set<Row> expected;
        for (int i = 0; i < meters; ++i) {
            const uint32_t meter = kFirstMeter + static_cast<uint32_t>(i);
            for (QDateTime h = first_hour.addSecs(-3600); h <= last_hour; h = h.addSecs(3600))
                if (payload_time(h) >= first_rows.at(meter))
                    expected.insert({meter, -1, payload_time(h), 0});
        }
        // Event records logged from the first event-log poll to the end of the outage (the meters'
        // clocks may run a minute off the service's), read once the logs have been polled after it.
        const QDateTime events_from = kFirstEventPoll.addSecs(10 * 60);
        const QDateTime events_to = back.addSecs(-10 * 60);
        const QDateTime even = next_even_hour(back);
        wait_until([&] {
            delivered.update();
            return run.sim_now() >= even.addSecs(20 * 60);
        }, run.real_ms_until(even.addSecs(20 * 60)) + 60000);
        std::size_t logs_met_count = 0;
        std::vector<uint32_t> all;
        for (int i = 0; i < meters; ++i)
            all.push_back(kFirstMeter + static_cast<uint32_t>(i));
        if (!meter_events(run, all, events_from, events_to, 1, expected, logs_met_count)) {
            fail("meter_read could not read every meter's event logs");
            return;
        }
        // Rounds go on until everything has arrived, or twelve more simulated hours have passed.
        const bool complete = wait_until(
            [&] {
                delivered.update();
                return delivered.missing_of(expected) == 0;
            },
            run.real_ms_until(back.addSecs(12 * 3600)) + 120000);
        const double catchup_s = static_cast<double>(since_back.elapsed()) / 1000.0;
        const double catchup_sim_h = static_cast<double>(back.secsTo(run.sim_now())) / 3600.0;
        QThread::msleep(3000);
        delivered.update();
        const QByteArray log = read_file(run.path("service.out"));
        const std::size_t missing = delivered.missing_of(expected);
        if (!complete)
            show_missing(expected, delivered);
        state.SetIterationTime(catchup_s);
        state.counters["rows_expected"] = static_cast<double>(expected.size());
        state.counters["rows_delivered"] = static_cast<double>(expected.size() - missing);
        state.counters["missing"] = static_cast<double>(missing);
        state.counters["duplicates"] = delivered.duplicates();
        state.counters["uplinks"] = delivered.uplinks();
        state.counters["undecoded"] = delivered.undecoded();
        state.counters["outbox_peak"] = peak;
        state.counters["hold_warnings"] = log.count("WARNING Outbox full:");
        state.counters["resume_infos"] = log.count("INFO Outbox has room again:");
        state.counters["left_for_later"] = static_cast<double>(held_back_reads(log));
        state.counters["logs_met"] = static_cast<double>(logs_met_count);
        state.counters["rows_lost_lines"] = log.count("Rows lost");
        state.counters["drain_s"] = drain_s;
        state.counters["catchup_s"] = catchup_s;
        state.counters["catchup_sim_h"] = catchup_sim_h;
        ::kill(static_cast<pid_t>(run.service->processId()), SIGTERM);
        run.service->waitForFinished(30000);
    }
}

} // namespace

BENCHMARK(BM_BrokerOutage)
    ->ArgNames({"meters", "outage_h", "cap", "delay_ms", "speed"})
    ->Args({1000, 6, 2000, 50, 30})
    ->Args({100, 6, 200, 50, 30})
    ->Args({100, 6, 200, 0, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
