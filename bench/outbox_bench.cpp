// What the durable outbox costs per uplink message.
//
// Database alone (in the working directory): the whole life of an uplink, stored in a transaction
// of 64 (one meter answer is usually smaller) and deleted in one of 64, with the bytes the process
// wrote to disk per uplink (/proc/self/io write_bytes, WAL and checkpoints included).
// Through the local RabbitMQ: 2000 messages published with confirmation by the link directly, a
// window of 64 at a time, against the same 2000 going through the outbox (stored, drained,
// confirmed, deleted; changes committed once a second as in the service), with the bytes written. The routing key is bound to no queue, so the broker confirms at once and the
// difference is the outbox's own. Debug lines are formatted but discarded.
#include "group_commit.h"
#include "rabbit_handler.h"
#include "service_db.h"
#include "uplink_outbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "bench_files.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using bench::env_or;

const QByteArray kUplink =
    R"({"bs_tz":10800,"dl_mode":"CRX","dl_phy":"DL_PSK_FASTDL","hw_type":"zelkor1_stm","iterator":0,)"
    R"("last_dl_bs":60000,"last_dl_bs_aver_busyness":0,"last_dl_bs_busyness":0,"last_success_dl_ts":0,)"
    R"("modem_id":12345678,"msg_type":"ul_app","payload":"4F0001010000000E65E1ED700E","phy":"UL_DBPSK_3200_PROT_D",)"
    R"("protocol":"varnok5","rssi":-50,"snr":100,"station_id":60000,"time_detected":1709305300,"time_saved":1709305300})";
const QByteArray kKey = "none.0.ul.zelkor1_stm.varnok5.outbox_bench";
constexpr int kBatch = 2000;

QTemporaryDir& work_dir()
{
    static QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/outbox_bench_XXXXXX"));
    return dir;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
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

long long process_write_bytes()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toLongLong();
    return 0;
}

ServiceDb& bench_db()
{
    static std::unique_ptr<ServiceDb> db;
    if (!db) {
        db = std::make_unique<ServiceDb>(work_dir().filePath(QStringLiteral("service_state.db")));
        if (db->open() != ServiceDb::Status::Ok)
            qFatal("cannot open the bench database");
    }
    return *db;
}

void BM_DbUplinkLife(benchmark::State& state)
{
    ServiceDb& db = bench_db();
    std::vector<int64_t> seqs;
    const long long written_before = process_write_bytes();
    long long uplinks = 0;
    for (auto _ : state) {
        seqs.clear();
        {
            ServiceDb::Batch batch(db);
            for (int i = 0; i < 64; ++i)
                seqs.push_back(db.outbox_add(kKey, kUplink));
        }
        ServiceDb::Batch batch(db);
        for (int64_t seq : seqs)
            db.outbox_remove(seq);
        uplinks += 64;
    }
    state.SetItemsProcessed(uplinks);
    state.counters["disk_bytes_per_uplink"] =
        uplinks > 0 ? static_cast<double>(process_write_bytes() - written_before) / static_cast<double>(uplinks) : 0;
}
BENCHMARK(BM_DbUplinkLife)->UseRealTime();

RabbitHandler& broker_link()
{
    static std::unique_ptr<RabbitHandler> link;
    if (!link) {
        const QString url = QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                                .arg(env_or("S2V_BROKER_USER", "s2v_test"), env_or("S2V_BROKER_PASSWORD", "s2v_test_password"),
                                     env_or("S2V_BROKER_PORT", "5679"));
        link = std::make_unique<RabbitHandler>(url, env_or("S2V_BROKER_VHOST", "/api"), QStringLiteral("s2v_outbox_bench_queue"),
                                               env_or("S2V_BROKER_EXCHANGE", "kestil.api"),
                                               QStringLiteral("s2v.outbox.bench.commands"), QStringList{});
        link->connect_to_rabbit();
        wait_until([] { return link->isQueueDeclared(); }, 60000);
    }
    return *link;
}

void BM_LinkConfirmedDirect(benchmark::State& state)
{
    RabbitHandler& link = broker_link();
    long long settled = 0;
    long long in_flight = 0;
    const auto c1 = QObject::connect(&link, &IRabbitController::publish_confirmed, [&](quint64) { ++settled; --in_flight; });
    const auto c2 = QObject::connect(&link, &IRabbitController::publish_failed, [&](quint64) { ++settled; --in_flight; });
    for (auto _ : state) {
        settled = 0;
        int sent = 0;
        bool ok = wait_until([&] {
            while (sent < kBatch && in_flight < UplinkOutbox::kInFlight && link.publish_with_confirm(kUplink, kKey) != 0) {
                ++sent;
                ++in_flight;
            }
            return settled == kBatch;
        }, 120000);
        if (!ok)
            state.SkipWithError("broker did not confirm");
    }
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LinkConfirmedDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutboxStoredAndDrained(benchmark::State& state)
{
    RabbitHandler& link = broker_link();
    // Grouped into one transaction a second, as in the service.
    GroupCommit group(bench_db(), 1000);
    UplinkOutbox outbox(link, bench_db(), nullptr);
    const QString key = QString::fromUtf8(kKey);
    const long long written_before = process_write_bytes();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            outbox.send_data_by_routing_key(kUplink, key);
        if (!wait_until([&] { return outbox.waiting() == 0; }, 120000))
            state.SkipWithError("outbox did not drain");
    }
    group.commit();
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["disk_bytes_per_uplink"] = static_cast<double>(process_write_bytes() - written_before)
                                              / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_OutboxStoredAndDrained)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
