// What a gray-list command costs at fleet size: the command handler, the gray list and its file,
// the task builder and the polling engine wired as the service wires them, in a temporary working
// directory; no broker and no meters (nothing is polled while a command runs, so neither matters).
// Each figure is the time from the command's arrival to its reply, everything the command sets off
// in the engine included (alarms, lines, queues).
//
//   BM_SetGrayList        "set_gray_list" naming every meter of the list again (a head-end re-sending it)
//   BM_FillGrayList       "set_gray_list" of that many meters into an empty list
//   BM_AddToGrayList      "set_gray_list" with three new meters
//   BM_DeleteFromGrayList "delete_from_gray_list" of three meters
//   BM_GetGrayList        "get_gray_list"
#include "debug_lines.h"
#include "exchange_status_controller.h"
#include "handlers_commander.h"
#include "relay_status_controller.h"
#include "schedule_file_controller.h"
#include "settings.h"
#include "spodes_controller.h"
#include "task_builder.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <memory>
#include <string>

namespace {
constexpr uint32_t kFirstMeter = 41000001;

QByteArray meter_json(uint32_t id)
{
    return QByteArray(R"({"modem_id":)") + QByteArray::number(id)
           + R"(,"password":"benchSecret0042","meter_address":0,"ip":"127.0.0.1","port":)"
           + QByteArray::number(20000 + id % 40000) + "}";
}

QByteArray set_command(uint32_t first, int count)
{
    QByteArray meters;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            meters += ',';
        meters += meter_json(first + static_cast<uint32_t>(i));
    }
    return R"({"msg_type":"set_gray_list","sender":"bench","cmd_id":"s","data":{"data":{"gray_list_meters":[)"
           + meters + "]}}}";
}

QByteArray delete_command(uint32_t first, int count)
{
    QByteArray ids;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            ids += ',';
        ids += QByteArray::number(first + static_cast<uint32_t>(i));
    }
    return R"({"msg_type":"delete_from_gray_list","sender":"bench","cmd_id":"d","data":{"data":{"gray_list_meters":[)"
           + ids + "]}}}";
}

// The service's components around one command handler, with `meters` meters in the gray list.
struct Service {
    explicit Service(int meters)
    {
        previous_dir = QDir::currentPath();
        QDir::setCurrent(dir.path());
        settings = std::make_unique<Settings>();
        gray_list = std::make_unique<GrayMeterListSettings>();
        schedule_file = std::make_unique<ScheduleFileController>();
        status_store = std::make_unique<ExchangeStatusController>();
        spodes = std::make_unique<SPODESController>(*status_store);
        relay_statuses = std::make_unique<RelayStatusController>(spodes->get_meters_tasks(), *status_store);
        task_builder = std::make_unique<TaskBuilder>(*gray_list, *spodes, *schedule_file);
        commander = std::make_unique<HandlersCommander>(*gray_list, *schedule_file, *relay_statuses,
                                                        *status_store, *settings);
        QObject::connect(commander.get(), &HandlersCommander::gray_meters_list_changed, task_builder.get(),
                         &TaskBuilder::on_gray_list_changed);
        if (meters > 0)
            commander->data_from_rabbit_received(set_command(kFirstMeter, meters));
    }
    ~Service()
    {
        commander.reset();
        task_builder.reset();
        relay_statuses.reset();
        spodes.reset();
        QDir::setCurrent(previous_dir);
    }
    void run(const QByteArray& command) { commander->data_from_rabbit_received(command); }

    QTemporaryDir dir;
    QString previous_dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<GrayMeterListSettings> gray_list;
    std::unique_ptr<ScheduleFileController> schedule_file;
    std::unique_ptr<ExchangeStatusController> status_store;
    std::unique_ptr<SPODESController> spodes;
    std::unique_ptr<RelayStatusController> relay_statuses;
    std::unique_ptr<TaskBuilder> task_builder;
    std::unique_ptr<HandlersCommander> commander;
};

// As in the installed service: debug lines off, and here the logger too.
void quiet_log()
{
    switch_off_debug_lines();
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
}

// Times `command` alone; `undo` puts the list back untimed, so every iteration starts alike.
void time_with_undo(benchmark::State& state, Service& service, const QByteArray& command, const QByteArray& undo)
{
    for (auto _ : state) {
        service.run(command);
        state.PauseTiming();
        service.run(undo);
        state.ResumeTiming();
    }
}

void BM_SetGrayList(benchmark::State& state)
{
    quiet_log();
    const int meters = static_cast<int>(state.range(0));
    Service service(meters);
    const QByteArray command = set_command(kFirstMeter, meters);
    for (auto _ : state)
        service.run(command);
}

void BM_FillGrayList(benchmark::State& state)
{
    quiet_log();
    const int meters = static_cast<int>(state.range(0));
    Service service(0);
    const QByteArray fill = set_command(kFirstMeter, meters);
    const QByteArray empty = delete_command(kFirstMeter, meters);
    time_with_undo(state, service, fill, empty);
}

void BM_AddToGrayList(benchmark::State& state)
{
    quiet_log();
    const int meters = static_cast<int>(state.range(0));
    Service service(meters);
    const uint32_t added = kFirstMeter + static_cast<uint32_t>(meters);
    const QByteArray add = set_command(added, 3);
    const QByteArray remove = delete_command(added, 3);
    time_with_undo(state, service, add, remove);
}

void BM_DeleteFromGrayList(benchmark::State& state)
{
    quiet_log();
    const int meters = static_cast<int>(state.range(0));
    Service service(meters);
    const uint32_t middle = kFirstMeter + static_cast<uint32_t>(meters / 2);
    const QByteArray remove = delete_command(middle, 3);
    const QByteArray add = set_command(middle, 3);
    time_with_undo(state, service, remove, add);
}

void BM_GetGrayList(benchmark::State& state)
{
    quiet_log();
    Service service(static_cast<int>(state.range(0)));
    const QByteArray command = R"({"msg_type":"get_gray_list","sender":"bench","cmd_id":"g"})";
    for (auto _ : state)
        service.run(command);
}
} // namespace

BENCHMARK(BM_SetGrayList)->ArgName("meters")->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillGrayList)->ArgName("meters")->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddToGrayList)->ArgName("meters")->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteFromGrayList)->ArgName("meters")->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetGrayList)->ArgName("meters")->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
