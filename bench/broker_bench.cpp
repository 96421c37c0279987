// Publish rate of uplink messages through the broker link to the local RabbitMQ.
//
// The link's queue is bound with the routing key used here, so every message comes back to the
// link: a batch is done when all of it was consumed again (transient) or confirmed (persistent).
// Counters: msgs/s; CPU time of the event-loop thread per message inside the send calls (what a
// polling pass pays to publish) and in all (sending plus taking the copies back); CPU time of the
// whole process per message (event loop plus broker thread). Debug lines are formatted
// but discarded.
#include "rabbit_handler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "bench_files.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

namespace {

using bench::env_or;

// An uplink envelope of the size the service sends for one profile row.
const QByteArray kUplink =
    R"({"bs_tz":10800,"dl_mode":"CRX","dl_phy":"DL_PSK_FASTDL","hw_type":"zelkor1_stm","iterator":0,)"
    R"("last_dl_bs":60000,"last_dl_bs_aver_busyness":0,"last_dl_bs_busyness":0,"last_success_dl_ts":0,)"
    R"("modem_id":12345678,"msg_type":"ul_app","payload":"4F0001010000000E65E1ED700E","phy":"UL_DBPSK_3200_PROT_D",)"
    R"("protocol":"varnok5","rssi":-50,"snr":100,"station_id":60000,"time_detected":1709305300,"time_saved":1709305300})";
const QString kKey = QStringLiteral("none.0.ul.zelkor1_stm.varnok5.bench");

double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits on the event loop (not spinning, so the loop's CPU time stays meaningful).
bool spin_until(const std::function<bool()>& done, int timeout_ms)
{
    QEventLoop loop;
    QElapsedTimer clock;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || clock.elapsed() > timeout_ms)
            loop.quit();
    });
    clock.start();
    check.start(1);
    if (!done())
        loop.exec();
    return done();
}

struct Link {
    std::unique_ptr<RabbitHandler> handler;
    long long received = 0;
    long long confirmed = 0;
    long long failed = 0;
};

Link& link()
{
    static Link l;
    if (!l.handler) {
        const QString url = QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                                .arg(env_or("S2V_BROKER_USER", "s2v_test"), env_or("S2V_BROKER_PASSWORD", "s2v_test_password"),
                                     env_or("S2V_BROKER_PORT", "5679"));
        l.handler = std::make_unique<RabbitHandler>(url, env_or("S2V_BROKER_VHOST", "/api"),
                                                    QStringLiteral("s2v_bench_queue"),
                                                    env_or("S2V_BROKER_EXCHANGE", "kestil.api"), kKey, QStringList{});
        QObject::connect(l.handler.get(), &IRabbitController::data_received, [](const QByteArray&) { ++l.received; });
        QObject::connect(l.handler.get(), &IRabbitController::publish_confirmed, [](quint64) { ++l.confirmed; });
        QObject::connect(l.handler.get(), &IRabbitController::publish_failed, [](quint64) { ++l.failed; });
        l.handler->connect_to_rabbit();
        spin_until([] { return l.handler->isQueueDeclared(); }, 60000);
        spin_until([] { return false; }, 500); // let a backlog left by an earlier run drain
        l.received = 0;
    }
    return l;
}

void report(benchmark::State& state, long long messages, double send_cpu, double loop_cpu, double process_cpu)
{
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["send_us/msg"] = send_cpu * 1e6 / static_cast<double>(messages);
    state.counters["loop_us/msg"] = loop_cpu * 1e6 / static_cast<double>(messages);
    state.counters["cpu_us/msg"] = process_cpu * 1e6 / static_cast<double>(messages);
}

void BM_transient_publish_and_consume_back(benchmark::State& state)
{
    Link& l = link();
    if (!l.handler->isQueueDeclared()) {
        state.SkipWithError("no broker at the configured address (scripts/start-broker)");
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    long long messages = 0;
    double send_cpu = 0, loop_cpu = 0, process_cpu = 0;
    for (auto _ : state) {
        const long long target = l.received + batch;
        const double loop0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID), process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (int i = 0; i < batch; ++i)
            l.handler->send_data_by_routing_key(kUplink, kKey);
        send_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
        if (!spin_until([&] { return l.received >= target; }, 120000)) {
            state.SkipWithError("messages did not come back");
            return;
        }
        loop_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
        process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        messages += batch;
    }
    report(state, messages, send_cpu, loop_cpu, process_cpu);
}
BENCHMARK(BM_transient_publish_and_consume_back)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_persistent_publish_with_confirm(benchmark::State& state)
{
    Link& l = link();
    if (!l.handler->isQueueDeclared()) {
        state.SkipWithError("no broker at the configured address (scripts/start-broker)");
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    long long messages = 0;
    double send_cpu = 0, loop_cpu = 0, process_cpu = 0;
    for (auto _ : state) {
        const long long settled = l.confirmed + l.failed + batch;
        const long long back = l.received + batch;
        const double loop0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID), process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (int i = 0; i < batch; ++i)
            l.handler->publish_with_confirm(kUplink, kKey);
        send_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
        if (!spin_until([&] { return l.confirmed + l.failed >= settled; }, 120000)) {
            state.SkipWithError("confirmations did not arrive");
            return;
        }
        loop_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
        process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        messages += batch;
        // Drain the copies routed back so the next batch starts from an empty queue (not timed).
        state.PauseTiming();
        spin_until([&] { return l.received >= back; }, 120000);
        state.ResumeTiming();
    }
    if (l.failed != 0)
        state.SkipWithError("the broker refused messages");
    report(state, messages, send_cpu, loop_cpu, process_cpu);
}
BENCHMARK(BM_persistent_publish_with_confirm)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Every send writes a debug line; it is still formatted, but not printed over the results.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    link().handler.reset();
    benchmark::Shutdown();
    return 0;
}
