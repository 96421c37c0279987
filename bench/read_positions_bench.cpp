// What the read positions file costs a controller: one save of the whole file (written, flushed,
// synced and renamed into place), one position update in memory, and one load at start. The file
// goes to a temporary directory beside the working directory, so it lands on the same disk as the
// service's own file would, not on a RAM file system.
#include "read_position_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <array>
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
    QString file() const { return dir.filePath(QStringLiteral("read_positions.dat")); }
};

// One save after a change: what every save interval costs while a polling round runs.
void BM_SaveWholeFile(benchmark::State& state)
{
    const int64_t meters = state.range(0);
    Dir dir;
    ReadPositionStore store(dir.file(), 3600 * 1000);
    fill(store, meters);
    uint32_t entry = 1;
    for (auto _ : state) {
        store.put(meter_number(entry % meters), kTables[entry % kTables.size()], position(0, entry));
        ++entry;
        if (!store.save())
            state.SkipWithError("save failed");
    }
    const auto bytes = QFile(dir.file()).size();
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.counters["positions"] = static_cast<double>(meters * static_cast<int64_t>(kTables.size()));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SaveWholeFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One position update as a delivered row makes it: the map entry and the save timer, no disk.
void BM_UpdateOnePosition(benchmark::State& state)
{
    const int64_t meters = state.range(0);
    Dir dir;
    ReadPositionStore store(dir.file(), 3600 * 1000);
    fill(store, meters);
    uint32_t entry = 1;
    for (auto _ : state) {
        store.put(meter_number(entry % meters), kTables[entry % kTables.size()], position(0, 2000000 + entry));
        ++entry;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateOnePosition)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Reading the file back and parsing every line, as at the service's start.
void BM_LoadWholeFile(benchmark::State& state)
{
    const int64_t meters = state.range(0);
    Dir dir;
    {
        ReadPositionStore store(dir.file(), 3600 * 1000);
        fill(store, meters);
    }
    for (auto _ : state) {
        ReadPositionStore store(dir.file(), 3600 * 1000);
        if (!store.find(meter_number(meters - 1), kTables.back()))
            state.SkipWithError("file not loaded");
    }
    state.counters["file_bytes"] = static_cast<double>(QFile(dir.file()).size());
}
BENCHMARK(BM_LoadWholeFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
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
