// What the read positions cost a controller: one position update written through to the service
// database (its own transaction, as outside a meter answer), with the bytes the process wrote to
// disk per update, and one load of every position at start. The database goes to a temporary
// directory beside the working directory, so it lands on the same disk as the service's own would.
#include "read_position_store.h"
#include "service_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <array>
#include <memory>
#include <string>

namespace {
// The tables one meter keeps positions for: ten event logs and three profiles.
const std::array<const char*, 13> kTables = {
    "0.0.99.98.0.255", "0.0.99.98.1.255", "0.0.99.98.2.255", "0.0.99.98.3.255", "0.0.99.98.4.255",
    "0.0.99.98.5.255", "0.0.99.98.6.255", "0.0.99.98.7.255", "0.0.99.98.8.255", "0.0.99.98.9.255",
    "1.0.99.1.0.255",  "1.0.99.2.0.255",  "1.0.98.1.0.255",
};

std::string meter_number(int64_t i)
{
    return std::to_string(40000000 + i);
}

// A position as a poll leaves it: counts in the thousands and a capture time.
ReadPosition position(int64_t i, uint32_t entry)
{
    ReadPosition p;
    p.last_entry = entry;
    p.entries_in_use = entry + static_cast<uint32_t>(i % 3);
    p.capacity = i % 2 ? 4320 : -1;
    p.last_capture_time = QDateTime(QDate(2026, 12, 15), QTime(static_cast<int>(i % 24), 30, 0), Qt::UTC);
    return p;
}

void fill(ReadPositionStore& store, int64_t meters)
{
    for (int64_t m = 0; m < meters; ++m)
        for (std::size_t t = 0; t < kTables.size(); ++t)
            store.put(meter_number(m), kTables[t],
                      position(m + static_cast<int64_t>(t), 1000 + static_cast<uint32_t>(m)));
}

struct Dir {
    QTemporaryDir dir{QDir::current().filePath(QStringLiteral("read_positions_bench-XXXXXX"))};
    QString file() const { return dir.filePath(QStringLiteral("service_state.db")); }
    std::shared_ptr<ServiceDb> db() const
    {
        auto db = std::make_shared<ServiceDb>(file());
        if (db->open() != ServiceDb::Status::Ok)
            qFatal("cannot open the bench database");
        return db;
    }
};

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

// One position update as a delivered row makes it, written to the database at once.
void BM_UpdateOnePosition(benchmark::State& state)
{
    const int64_t meters = state.range(0);
    Dir dir;
    ReadPositionStore store(dir.db());
    {
        ServiceDb::Batch batch(store.db());
        fill(store, meters);
    }
    const long long before = process_write_bytes();
    uint32_t entry = 1;
    for (auto _ : state) {
        store.put(meter_number(entry % meters), kTables[entry % kTables.size()], position(0, 2000000 + entry));
        ++entry;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["disk_bytes_per_update"] =
        static_cast<double>(process_write_bytes() - before) / static_cast<double>(state.iterations());
    state.counters["db_bytes"] = static_cast<double>(QFile(dir.file()).size());
}
BENCHMARK(BM_UpdateOnePosition)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reading every position back, as at the service's start.
void BM_LoadAll(benchmark::State& state)
{
    const int64_t meters = state.range(0);
    Dir dir;
    {
        ReadPositionStore store(dir.db());
        ServiceDb::Batch batch(store.db());
        fill(store, meters);
    }
    for (auto _ : state) {
        ReadPositionStore store(dir.db());
        if (!store.find(meter_number(meters - 1), kTables.back()))
            state.SkipWithError("positions not loaded");
    }
    state.counters["db_bytes"] = static_cast<double>(QFile(dir.file()).size());
}
BENCHMARK(BM_LoadAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    quiet.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
