// One hourly round of the whole service: the service binary polls N simulated meters (one
// meter_simulator process, all meters behind one TCP port as behind an RS-485 converter) with the
// standard task set and publishes to the project's RabbitMQ (scripts/start-broker). The clock of
// both processes starts at 10:04:50 (libfaketime), so the round is the five-past-the-hour
// hour-profile read of every meter.
//
// Arguments: meters, per mille of meters that never answer. Reported per run:
//   round_s      from the alarm to "All meters requested", wall-clock seconds
//   cpu_s        CPU time (user + system) the service spent in that round
//   peak_rss_MB  the service's peak resident memory (VmHWM) at the end of the round
//   per_meter_ms round_s / meters
//   uplinks      uplinks the broker delivered (a private queue bound to the run's routing keys)
//   log_MB       console and log file written by the service
//   sim_cpu_s    CPU time of the simulator over the whole run
// Manual time is the round time. Meter time-out: 3 s (settings.ini wait_meter_timeout).
// BM_FleetRound: one port per meter, every answer delay_ms late, max_sessions lines at once.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {
constexpr int kMeterTimeoutS = 3;
const char kStart[] = "2026-12-15 10:04:50";

QString env_or(const char* name, const char* fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

bool write_file(const QString& name, const QByteArray& content)
{
    QFile f(name);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

QByteArray read_file(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// utime + stime of a process, seconds.
double cpu_seconds(qint64 pid)
{
    const QByteArray stat = read_file(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

double peak_rss_mb(qint64 pid)
{
    for (const QByteArray& line : read_file(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

struct Processes {
    QProcess simulator;
    QProcess service;
    ~Processes()
    {
        for (QProcess* p : {&service, &simulator}) {
            if (p->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
                p->waitForFinished(10000);
            }
        }
    }
};

bool wait_for(const QString& file, const QByteArray& text, int timeout_ms, int from = 0)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        if (read_file(file).indexOf(text, from) >= 0)
            return true;
        QThread::msleep(20);
    }
    return false;
}

struct RoundSpec {
    int meters = 0;
    int silent_per_mille = 0;
    int delay_ms = 0;       // every answer of every meter this late (0: at once)
    bool shared_port = true; // all meters behind one port (one line), else one port (line) each
    int max_sessions = 0;    // 0: the service's default
};

// Counts the uplinks the broker delivers under the run's routing keys (tests/broker/amqp_peer.py).
struct BrokerCount {
    QProcess listener;
    QString out;
    bool start(const QString& routing_key_pattern, const QString& file)
    {
        out = file;
        listener.setStandardOutputFile(file);
        listener.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(AMQP_PEER), QStringLiteral("listen"), routing_key_pattern});
        return listener.waitForStarted(10000) && wait_for(file, "READY", 30000);
    }
    int count() const { return std::max(0, static_cast<int>(read_file(out).count('\n')) - 1); }
    ~BrokerCount()
    {
        if (listener.state() != QProcess::NotRunning) {
            listener.kill();
            listener.waitForFinished(5000);
        }
    }
};

void run_round(benchmark::State& state, const RoundSpec& spec)
{
    const int meters = spec.meters;
    for (auto _ : state) {
        QTemporaryDir dir;
        const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
        QFile::copy(EASYLOG_CONF, path("easylog.conf"));
        write_file(path("meter_passwords"), "benchSecret0042\n");
        QFile::setPermissions(path("meter_passwords"), QFile::ReadOwner | QFile::WriteOwner);

        QJsonArray list;
        const int silent = meters * spec.silent_per_mille / 1000;
        for (int i = 0; i < meters; ++i) {
            QJsonObject meter{{"number", 41000001 + i}};
            // Silent meters spread evenly through the list: they accept the connection, never answer.
            if (silent > 0 && i % (meters / silent) == 0 && i / (meters / silent) < silent)
                meter.insert("faults", QJsonArray{"no_answer"});
            list.append(meter);
        }
        QJsonObject config{{"first_port", 0}, {"shared_port", spec.shared_port}, {"auth", "high"},
                           {"password_file", path("meter_passwords")},
                           {"start_time", QString::fromLatin1(kStart).replace(' ', 'T')},
                           {"gray_list", path("gray_list.xml")}, {"log_level", 0},
                           {"history_days", 3}, {"meter_list", list}};
        if (spec.delay_ms > 0)
            config.insert("faults", QJsonArray{QStringLiteral("delay,delay_ms=%1").arg(spec.delay_ms)});
        write_file(path("simulator.json"), QJsonDocument(config).toJson());

        Processes p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        p.simulator.setProcessEnvironment(env);
        p.simulator.setStandardOutputFile(path("simulator.out"));
        p.simulator.setStandardErrorFile(path("simulator.out"));
        p.simulator.start(SIMULATOR_BINARY, {"--config", path("simulator.json")});
        if (!wait_for(path("gray_list.xml"), "</gray_list_meters>", 120000)) {
            state.SkipWithError("the simulator wrote no gray list");
            return;
        }

        const QString url = QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                                .arg(env_or("S2V_BROKER_USER", "s2v_test"),
                                     env_or("S2V_BROKER_PASSWORD", "s2v_test_password"),
                                     env_or("S2V_BROKER_PORT", "5679"));
        QString settings =
            QStringLiteral("[uspd_params]\nuspd_time_zone_sec=10800\nwait_meter_timeout=%1\n")
                .arg(kMeterTimeoutS);
        if (spec.max_sessions > 0)
            settings += QStringLiteral("max_sessions=%1\n").arg(spec.max_sessions);
        settings += QStringLiteral("[rabbit_settings]\nconn_path=%1\nexchange_name=%2\nvhost=%3\n"
                                   "queue_name=s2v_bench_%4_queue\nrouting_key=s2v_bench_%4\n"
                                   "part_routing_key_for_send_varnok5=bench%4.0.ul.zelkor1_stm.varnok5.\n")
                        .arg(url, env_or("S2V_BROKER_EXCHANGE", "kestil.api"), env_or("S2V_BROKER_VHOST", "/api"))
                        .arg(::getpid());
        write_file(path("settings.ini"), settings.toUtf8());
        QFile::setPermissions(path("settings.ini"), QFile::ReadOwner | QFile::WriteOwner);

        BrokerCount delivered;
        if (!delivered.start(QStringLiteral("bench%1.#").arg(::getpid()), path("uplinks.jsonl"))) {
            state.SkipWithError("no broker listener (python3-pika, scripts/broker-env)");
            return;
        }

        env.insert("LD_PRELOAD", FAKETIME_LIBRARY);
        env.insert("FAKETIME", QStringLiteral("@") + kStart);
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("TMPDIR", dir.path());
        p.service.setProcessEnvironment(env);
        p.service.setWorkingDirectory(dir.path());
        p.service.setStandardOutputFile(path("service.out"));
        p.service.setStandardErrorFile(path("service.out"));
        p.service.start(SERVICE_BINARY, QStringList{});
        if (!p.service.waitForStarted(10000)) {
            state.SkipWithError("the service did not start");
            return;
        }
        const qint64 pid = p.service.processId();
        const QString log = path("service.out");
        if (!wait_for(log, "Alarm occured at", 180000)) {
            state.SkipWithError("no alarm within 3 minutes");
            return;
        }
        QElapsedTimer round;
        round.start();
        const double cpu_before = cpu_seconds(pid);
        const int limit_ms = 120000 + meters * 200 + silent * (kMeterTimeoutS * 1000 * 4);
        if (!wait_for(log, "All meters requested", limit_ms)) {
            state.SkipWithError("the round did not end in time");
            return;
        }
        const double seconds = static_cast<double>(round.nsecsElapsed()) / 1e9;
        const double cpu = cpu_seconds(pid) - cpu_before;
        const double rss = peak_rss_mb(pid);
        QThread::msleep(3000); // the last uplinks reach the listener
        state.SetIterationTime(seconds);
        state.counters["round_s"] = seconds;
        state.counters["cpu_s"] = cpu;
        state.counters["peak_rss_MB"] = rss;
        state.counters["per_meter_ms"] = seconds * 1000.0 / meters;
        state.counters["uplinks"] = delivered.count();
        state.counters["log_MB"] = static_cast<double>(QFileInfo(log).size() + QFileInfo(path("logs/spodes_to_varnok5.log")).size()) / 1e6;
        state.counters["sim_cpu_s"] = cpu_seconds(p.simulator.processId());
    }
}

// Every meter behind one converter port: one line, one meter at a time.
void BM_HourlyRound(benchmark::State& state)
{
    run_round(state, RoundSpec{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0, true, 0});
}

// One port per meter (a modem each), every answer `delay_ms` late, `max_sessions` lines at once.
void BM_FleetRound(benchmark::State& state)
{
    run_round(state, RoundSpec{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                               static_cast<int>(state.range(2)), false, static_cast<int>(state.range(3))});
}
} // namespace

BENCHMARK(BM_HourlyRound)
    ->ArgNames({"meters", "silent_per_mille"})
    ->Args({100, 0})
    ->Args({100, 100})
    ->Args({1000, 0})
    ->Args({1000, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Fleets of modems at a cellular round trip; 5 % silent after connect. The 10,000 runs take
// minutes each: filter them in with --benchmark_filter=BM_FleetRound/meters:10000.
BENCHMARK(BM_FleetRound)
    ->ArgNames({"meters", "silent_per_mille", "delay_ms", "max_sessions"})
    ->Args({1000, 0, 150, 32})
    ->Args({1000, 50, 150, 32})
    ->Args({10000, 0, 150, 32})
    ->Args({10000, 50, 150, 32})
    ->Args({10000, 50, 150, 128})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
