// Memory and CPU of the polling engine serving 10,000 meters with the standard task set over
// simulated days: a manual clock ticks the alarm timer once per simulated second, and a fake
// meter link answers every request from the event queue at once.
#include "alarm_timer.h"
#include "exchange_status_controller.h"
#include "meters_manager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

namespace {
constexpr int meter_count = 10000;

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double current_rss_mb()
{
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- the standard task set: five tasks per meter sharing the meter's task id ---

MeterExchangeScript get(uint8_t class_id, const std::string& obis, uint8_t index)
{
    MeterExchangeScript s;
    s.service_id = 192;
    s.class_id = class_id;
    s.obis = obis;
    s.index = index;
    return s;
}

std::vector<MeterExchangeScript> profile(const std::string& obis)
{
    return {get(7, obis, 3), get(7, obis, 7)};
}

std::vector<ExecutionTimeDate> daily(std::initializer_list<QTime> times)
{
    std::vector<ExecutionTimeDate> out;
    for (const QTime& t : times)
        out.push_back(ExecutionTimeDate{t, QDate()});
    return out;
}

MeterExchangeTask task(uint16_t id, const std::string& meter, std::vector<MeterExchangeScript> scripts,
                       std::vector<ExecutionTimeDate> times)
{
    MeterExchangeTask t;
    t.task_id = id;
    t.meter_ids = {meter};
    t.meter_scripts = std::move(scripts);
    t.execution_date_times = std::move(times);
    return t;
}

void append_standard_tasks(std::vector<MeterExchangeTask>& tasks, uint16_t id, const std::string& meter, int year)
{
    std::vector<ExecutionTimeDate> month;
    for (int m = 1; m <= 12; ++m) {
        month.push_back(ExecutionTimeDate{QTime(0, 12), QDate(year, m, 1)});
        month.push_back(ExecutionTimeDate{QTime(0, 12), QDate(year, m, 10)});
    }
    std::vector<ExecutionTimeDate> hour;
    for (int h = 0; h < 24; ++h)
        hour.push_back(ExecutionTimeDate{QTime(h, 5), QDate()});
    std::vector<ExecutionTimeDate> events;
    for (int k = 1; k <= 12; ++k)
        events.push_back(ExecutionTimeDate{QTime(0, 0).addSecs(7200 * k), QDate()});
    std::vector<MeterExchangeScript> event_scripts;
    for (int log = 0; log < 10; ++log) {
        const auto pair = profile("0.0.99.98." + std::to_string(log) + ".255");
        event_scripts.insert(event_scripts.end(), pair.begin(), pair.end());
    }
    tasks.push_back(task(id, meter, profile("1.0.98.1.0.255"), std::move(month)));
    tasks.push_back(task(id, meter, profile("1.0.98.2.0.255"), daily({QTime(1, 4), QTime(18, 4)})));
    tasks.push_back(task(id, meter, profile("1.0.99.1.0.255"), std::move(hour)));
    tasks.push_back(task(id, meter, std::move(event_scripts), std::move(events)));
    tasks.push_back(task(id, meter, {get(8, "0.0.1.0.0.255", 2)}, daily({QTime(0, 1)})));
}

// Meters, policies and the standard task set for `meter_count` gray-list meters.
void configure_standard_set(MetersManager& manager)
{
    std::vector<DeviceDescription> devices;
    std::vector<MeterAccessPolicy> policies;
    std::vector<MeterExchangeTask> tasks;
    for (int k = 0; k < meter_count; ++k) {
        const std::string id = std::to_string(10000000 + k);
        DeviceDescription d;
        d.meter_id = id;
        d.channels.push_back(Channel{1, std::to_string(16 + k), "10.0.0.1:4059"});
        devices.push_back(std::move(d));
        MeterAccessPolicy p;
        p.meter_id = id;
        p.security_list.push_back(MeterSecurity{EncryptTypes::HighPassword, "12345678"});
        policies.push_back(std::move(p));
        append_standard_tasks(tasks, static_cast<uint16_t>(k), id, 2024);
    }
    manager.set_meters(std::move(devices));
    manager.set_meter_policies(std::move(policies));
    manager.set_meter_tasks(std::move(tasks));
}

// --- a meter link whose meters answer at once, through the event queue like real replies ---

struct InstantMeters {
    MetersManager& manager;
    QObject context;
    DeviceDescription current;
    Line* line = nullptr; // every meter of the set sits behind one gateway: one line
    long scripts = 0;

    explicit InstantMeters(MetersManager& m) : manager(m)
    {
        QObject::connect(&manager, &MetersManager::line_added, &context, [this](Line* added) {
            line = added;
            QObject::connect(added, &Line::connect_to_meter, &context,
                             [this](const DeviceDescription& meter, const MeterAccessPolicy&) { connect_meter(meter); });
            QObject::connect(added, &Line::disconnect_from_meter, &context,
                             [this](const DeviceDescription&) { line->on_client_busy_changed(false); });
            QObject::connect(added, &Line::execute_script, &context,
                             [this](const MeterExchangeScript& s) { execute(s); });
        });
    }

    void later(std::function<void()> f) { QMetaObject::invokeMethod(&context, std::move(f), Qt::QueuedConnection); }

    void connect_meter(const DeviceDescription& meter)
    {
        current = meter;
        const unsigned long number = std::stoul(meter.meter_id);
        later([this, number] {
            if (number % 100 == 0) { // one meter in a hundred is unreachable
                line->on_no_meter_exchange(current);
                return;
            }
            line->on_client_busy_changed(true);
            line->on_meters_state_changed(DLMSControllerStates::InitializingConnection);
            line->on_meters_state_changed(number % 100 == 1 ? DLMSControllerStates::WrongMeterPassword
                                                              : DLMSControllerStates::ConnectedToMeter);
        });
    }

    void execute(const MeterExchangeScript& script)
    {
        ++scripts;
        later([this, script] {
            if (script.class_id == 7 && script.index == 7) {
                // As the profile creator does: ask for the last two rows of the buffer.
                MeterExchangeScript rows = script;
                rows.index = 2;
                rows.entry_descriptor = Entry_Descriptor{1, 2, 0, 0};
                line->add_script_force(rows);
            }
            line->script_done(current, script, true);
        });
    }
};

void quiet_logs()
{
    el::Configurations off;
    off.setToDefault();
    off.set(el::Level::Global, el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(off);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

void BM_SimulatedDays(benchmark::State& state)
{
    quiet_logs();
    const int days = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const QDateTime start(QDate(2024, 3, 1), QTime(0, 0, 0));
        ManualClock clock(start.addSecs(-1));
        ExchangeStatusController store(clock);
        MetersManager manager(store, "spodes_manager");
        InstantMeters meters(manager);
        const double rss_before = current_rss_mb();
        configure_standard_set(manager);
        const double rss_configured = current_rss_mb();

        long alarms = 0;
        QObject::connect(&manager.get_alarm_timer(), &AlarmTimer::alarm, [&alarms](QDate, QTime) { ++alarms; });
        AlarmTimer& timer = manager.get_alarm_timer();
        double busiest_pass_s = 0;
        std::vector<double> rss_after_day;
        const double cpu_start = cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        for (int day = 0; day < days; ++day) {
            for (int s = 0; s < 86400; ++s) {
                clock.set(start.addDays(day).addSecs(s));
                const long fired_before = alarms;
                timer.timer_timeout();
                if (alarms == fired_before)
                    continue;
                const auto pass_start = std::chrono::steady_clock::now();
                QCoreApplication::sendPostedEvents();
                for (long rounds = 0; !manager.is_idle(); ++rounds) {
                    if (rounds > 100000000L) {
                        state.SkipWithError("the engine stopped moving");
                        return;
                    }
                    QCoreApplication::sendPostedEvents();
                }
                const std::chrono::duration<double> pass = std::chrono::steady_clock::now() - pass_start;
                busiest_pass_s = std::max(busiest_pass_s, pass.count());
            }
            rss_after_day.push_back(current_rss_mb());
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
        const double cpu = cpu_seconds() - cpu_start;

        std::size_t statuses = 0;
        for (const auto& [key, entries] : store.get_exchange_statuses())
        {
            (void)key;
            statuses += entries.size();
        }

        state.counters["alarms"] = static_cast<double>(alarms);
        state.counters["scripts"] = static_cast<double>(meters.scripts);
        state.counters["ms_per_alarm"] = wall.count() * 1000.0 / static_cast<double>(alarms);
        state.counters["cpu_ms_per_alarm"] = cpu * 1000.0 / static_cast<double>(alarms);
        state.counters["busiest_alarm_s"] = busiest_pass_s;
        state.counters["peak_rss_MB"] = peak_rss_mb();
        state.counters["status_entries"] = static_cast<double>(statuses);
        std::printf("rss: before %.1f MB, configured %.1f MB", rss_before, rss_configured);
        for (std::size_t d = 0; d < rss_after_day.size(); ++d)
            std::printf(", after day %zu %.1f MB", d + 1, rss_after_day[d]);
        std::printf("; peak %.1f MB; cpu %.1f s over %ld alarms, %.1f us per script\n", peak_rss_mb(), cpu,
                    alarms, cpu * 1e6 / static_cast<double>(meters.scripts));
    }
}
BENCHMARK(BM_SimulatedDays)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The fixed cost of every alarm: finding the due tasks among the 50,000 of the standard set
// (here an alarm at which none is due, so nothing is queued).
void BM_DueTaskScan(benchmark::State& state)
{
    quiet_logs();
    ManualClock clock;
    ExchangeStatusController store(clock);
    MetersManager manager(store, "spodes_manager");
    configure_standard_set(manager);
    for (auto _ : state)
        manager.alarm_occured(QDate(), QTime(0, 30, 0));
    state.counters["tasks"] = static_cast<double>(manager.get_meters_tasks().size());
}
BENCHMARK(BM_DueTaskScan)->Unit(benchmark::kMillisecond);

// One alarm-timer tick with the 63 distinct alarms of the standard task set.
void BM_AlarmTick(benchmark::State& state)
{
    quiet_logs();
    ManualClock clock(QDateTime(QDate(2024, 3, 1), QTime(0, 0, 0)));
    AlarmTimer timer(clock);
    std::vector<MeterExchangeTask> tasks;
    append_standard_tasks(tasks, 0, "1", 2024);
    for (const MeterExchangeTask& t : tasks)
        for (const ExecutionTimeDate& when : t.execution_date_times)
            timer.add_alarm(AlarmKey(when.date, when.time, true));
    int64_t second = 0;
    for (auto _ : state) {
        clock.set(QDateTime(QDate(2024, 3, 1), QTime(0, 0, 0)).addSecs(++second));
        timer.timer_timeout();
    }
}
BENCHMARK(BM_AlarmTick);
} // namespace
