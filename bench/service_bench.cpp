// One hourly round of the whole service: the service binary polls N simulated meters (one
// meter_simulator process, all meters behind one TCP port as behind an RS-485 converter) with the
// standard task set and publishes to the project's RabbitMQ (scripts/start-broker). The clock of
// both processes starts shortly before 10:05 (libfaketime), so the round is the five-past-the-hour
// hour-profile read of every meter.
//
// Arguments: meters, per mille of meters that never answer, metrics (1: the metrics endpoint is on
// and scraped once a second during the round, far more often than Prometheus would). Reported per run:
//   round_s      from the alarm to "All meters requested", wall-clock seconds
//   cpu_s        CPU time (user + system) the service spent in that round
//   peak_rss_MB  the service's peak resident memory (VmHWM) at the end of the round
//   per_meter_ms round_s / meters
//   uplinks      uplinks the broker delivered (a private queue bound to the run's routing keys)
//   log_MB       console output of the service (its log file is off, so that disk_MB is its own)
//   sim_cpu_s    CPU time of the simulator over the whole run
//   disk_MB      bytes the service wrote to disk from its start to three seconds after the round
//                (/proc/<pid>/io write_bytes), its console output excluded
//   db_MB        service_state.db with its WAL at that time
// Manual time is the round time. S2V_BENCH_PORTS=first-last: the meters' ports are taken from that
// range, skipping ports in use (a machine shared with other runs); without it the system picks them.
// Meter time-out: 3 s (settings.ini wait_meter_timeout).
// BM_CipheredRound: the hourly round of every meter ciphered (HLS-GMAC and authenticated
// encryption) against the same round with the password's HLS, on meters that accept HDLC
// information fields of max_info bytes: at 110 the ciphered capture objects of the hour profile
// come in two segments (one exchange more than plain), at 128 in one, as plain.
// BM_FleetRound: one port per meter, every answer delay_ms late, max_sessions lines at once.
// BM_LaterRound: the meters' clocks and the service's run `speed` times as fast as real time from
// 10:00:30, so that after the first round (10:05) the second one (11:05) comes within minutes; the
// same figures for the first round, and for the second:
//   later_round_s, later_uplinks, later_cpu_s
//   later_disk_MB  bytes the service wrote from the 11:05 alarm until the outbox was empty again
//                  after that round (every uplink stored, confirmed and deleted), its console
//                  output excluded
//   later_bytes_per_uplink  later_disk_MB over the uplinks of the round the broker delivered
//   later_drain_s  from the round's end to the empty outbox
//   listener_restarts  times the shared broker dropped the uplink listener before 11:05 (it
//                  listens again); a broker restart during the 11:05 round voids its figures
#include "bench_files.h"
#include "free_ports.h"
#include "process_stats.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using bench::env_or;
using bench::write_file;
using bench::read_file;
using bench::cpu_seconds;
using bench::peak_rss_mb;
using bench::written_mb;
using bench::free_ports;

constexpr int kMeterTimeoutS = 3;
// Ten seconds before the five-past alarm, and one more second per hundred meters (per thousand
// beyond 10,000): a big fleet's gray list and tasks take a while to load, and a start after the
// alarm would wait an hour.
QString start_time(int meters)
{
    return QDateTime(QDate(2026, 12, 15), QTime(10, 5, 0), Qt::UTC)
        .addSecs(-10 - std::min(meters, 10000) / 100 - std::max(0, meters - 10000) / 1000)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

struct Processes {
    QProcess simulator;
    QProcess service;
    // One simulator per loopback address when the meters are spread over several: a process
    // cannot hold the listening sockets of more than one address's ports under the usual limit
    // of open files.
    std::vector<std::unique_ptr<QProcess>> parts;
    ~Processes()
    {
        for (auto& part : parts) {
            if (part->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(part->processId()), SIGKILL);
                part->waitForFinished(10000);
            }
        }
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

// Asks for /metrics once a second until stopped, as a scraper would; counts the answers it got.
class Scraper {
public:
    explicit Scraper(int port) : thread_([this, port] { run(port); }) {}
    ~Scraper()
    {
        stop_ = true;
        thread_.join();
    }
    int answers() const { return answers_; }

private:
    void run(int port)
    {
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
                if (::send(fd, request, sizeof request - 1, 0) > 0) {
                    char buffer[4096];
                    ssize_t got = 0;
                    size_t total = 0;
                    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                        total += static_cast<size_t>(got);
                    if (total > 0)
                        ++answers_;
                }
            }
            if (fd >= 0)
                ::close(fd);
            for (int i = 0; i < 10 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::thread thread_;
};

struct RoundSpec {
    int meters = 0;
    int silent_per_mille = 0;
    int delay_ms = 0;       // every answer of every meter this late (0: at once)
    bool shared_port = true; // all meters behind one port (one line), else one port (line) each
    int max_sessions = 0;    // 0: the service's default
    bool metrics = false;    // the metrics endpoint on, scraped once a second
    int speed = 0;           // > 0: both clocks this fast from 10:00:30, and the 11:05 round measured too
    bool ciphered = false;   // HLS-GMAC and authenticated encryption (suite 0) instead of the password's HLS
    // > 0: the meters (a port each) spread evenly over this many loopback addresses from 127.0.0.2
    // on, each with ports of its own from S2V_BENCH_PORTS (default 20000-32767, below the
    // ephemeral range), so that a fleet larger than one address's ports fits.
    int addresses = 0;
    // > 0: the largest HDLC information field the meters accept (the simulator's default is 110;
    // 128 is the default of the HDLC standard).
    int max_info = 0;
};

// Where the clocks start in a run with a fast clock: after the 10:00 alarms (event logs), so that
// both measured rounds read the hour profile only.
QDateTime fast_start() { return QDateTime(QDate(2026, 12, 15), QTime(10, 0, 30), Qt::UTC); }

// Counts the uplinks the broker delivers under the run's routing keys (tests/broker/amqp_peer.py).
// The listener's queue lives only as long as its connection: a restart of the shared broker ends
// both, and uplinks published after that reach no queue of this run.
struct BrokerCount {
    QProcess listener;
    QString out;
    QString pattern;
    int restarts = 0;
    bool start(const QString& routing_key_pattern, const QString& file)
    {
        out = file;
        pattern = routing_key_pattern;
        return launch();
    }
    // Listens again if the broker dropped the listener (uplinks published meanwhile are not counted).
    bool keep_listening()
    {
        if (listener.state() == QProcess::Running)
            return true;
        listener.waitForFinished(1000);
        ++restarts;
        return launch();
    }
    bool listening() const { return listener.state() == QProcess::Running; }
    int count() const { return static_cast<int>(read_file(out).count("\"routing_key\"")); }
    bool launch()
    {
        listener.setStandardOutputFile(out, QIODevice::Append);
        listener.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(AMQP_PEER), QStringLiteral("listen"), pattern});
        if (!listener.waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000 && listener.state() == QProcess::Running) {
            if (read_file(out).count("\"READY\"") > restarts)
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    ~BrokerCount()
    {
        if (listener.state() != QProcess::NotRunning) {
            listener.kill();
            listener.waitForFinished(5000);
        }
    }
};

// Messages in the service's outbox, read with the sqlite3 command as an operator would (-1: not
// readable now).
int outbox_depth(const QString& db)
{
    QProcess q;
    q.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), db, QStringLiteral("SELECT count(*) FROM outbox;")});
    if (!q.waitForFinished(30000) || q.exitCode() != 0)
        return -1;
    bool ok = false;
    const int n = q.readAllStandardOutput().trimmed().toInt(&ok);
    return ok ? n : -1;
}

// The 11:05 round of a run with a fast clock: bytes written from its alarm until every uplink of
// the round is confirmed by the broker and deleted (the outbox empty again), the growth of the
// console output taken off. The round's figures count only if the broker link held throughout.
void measure_later_round(benchmark::State& state, Processes& p, const QString& log, BrokerCount& delivered,
                         const QString& db, int limit_ms)
{
    const qint64 pid = p.service.processId();
    // An hourly alarm has no date of its own: the line shows the time alone.
    const QByteArray alarm = "Alarm occured at 11:05:00";
    QElapsedTimer waiting;
    waiting.start();
    while (read_file(log).indexOf(alarm) < 0) {
        if (waiting.elapsed() > 3600 * 1000) {
            state.SkipWithError("no 11:05 alarm");
            return;
        }
        if (!delivered.keep_listening()) {
            state.SkipWithError("the broker listener could not listen again");
            return;
        }
        QThread::msleep(20);
    }
    const double written_before = written_mb(pid);
    const double log_before = static_cast<double>(QFileInfo(log).size()) / 1e6;
    const double cpu_before = cpu_seconds(pid);
    const int uplinks_before = delivered.count();
    const int alarm_at = read_file(log).indexOf(alarm);
    QElapsedTimer round;
    round.start();
    if (!wait_for(log, "All meters requested", limit_ms, alarm_at)) {
        state.SkipWithError("the 11:05 round did not end in time");
        return;
    }
    state.counters["later_round_s"] = static_cast<double>(round.nsecsElapsed()) / 1e9;
    state.counters["later_cpu_s"] = cpu_seconds(pid) - cpu_before;
    QElapsedTimer drain;
    drain.start();
    while (outbox_depth(db) != 0 && drain.elapsed() < 300000)
        QThread::msleep(100);
    const double written = written_mb(pid) - written_before;
    const double log_growth = static_cast<double>(QFileInfo(log).size()) / 1e6 - log_before;
    QThread::msleep(1000); // the last confirmed uplinks reach the listener
    const int uplinks = delivered.count() - uplinks_before;
    if (outbox_depth(db) != 0) {
        state.SkipWithError("the outbox did not empty within 5 minutes of the 11:05 round");
        return;
    }
    if (read_file(log).indexOf("Broker connection ended", alarm_at) >= 0 || !delivered.listening()) {
        state.SkipWithError("the broker restarted during the 11:05 round: its figures are not taken");
        return;
    }
    state.counters["later_drain_s"] = static_cast<double>(drain.nsecsElapsed()) / 1e9;
    state.counters["later_disk_MB"] = written - log_growth;
    state.counters["later_uplinks"] = uplinks;
    if (uplinks > 0)
        state.counters["later_bytes_per_uplink"] = (written - log_growth) * 1e6 / uplinks;
    state.counters["listener_restarts"] = delivered.restarts;
}

// Files of simulator `part` of a run spread over several addresses, or of the only one (-1).
QString part_file(const QString& dir, const char* stem, const char* suffix, int part)
{
    return part < 0 ? QStringLiteral("%1/%2.%3").arg(dir, stem, suffix)
                    : QStringLiteral("%1/%2_%3.%4").arg(dir, stem).arg(part).arg(suffix);
}

// Joins the gray lists of the simulators of a run into the one the service reads.
bool join_gray_lists(const QString& dir, int parts)
{
    QByteArray joined;
    for (int part = 0; part < parts; ++part) {
        const QByteArray one = read_file(part_file(dir, "gray_list", "xml", part));
        const int end = one.lastIndexOf("</gray_list_meters>");
        if (end < 0)
            return false;
        if (part == 0) {
            joined = one.left(end);
        } else {
            const int root = one.indexOf("<gray_list_meters");
            const int first = root < 0 ? -1 : one.indexOf('>', root);
            if (first < 0)
                return false;
            joined += one.mid(first + 1, end - first - 1);
        }
    }
    joined += "</gray_list_meters>\n";
    write_file(dir + QStringLiteral("/gray_list.xml"), joined);
    return true;
}

// The simulator's configuration for a run (each simulator's, when the meters are spread over
// several addresses); an error text, or empty.
template <typename Path>
QString write_simulator_config(const RoundSpec& plan, const Path& path)
{
    const int meters = plan.meters;
    QJsonArray list;
    const QString port_range = env_or("S2V_BENCH_PORTS", plan.addresses > 0 ? "20000-32767" : "");
    const int per_address = plan.addresses > 0 ? (meters + plan.addresses - 1) / plan.addresses : meters;
    std::vector<std::vector<int>> ports(static_cast<std::size_t>(std::max(1, plan.addresses)));
    std::vector<QString> ips;
    for (std::size_t a = 0; a < ports.size(); ++a) {
        ips.push_back(plan.addresses > 0 ? QStringLiteral("127.0.0.%1").arg(2 + a) : QStringLiteral("127.0.0.1"));
        if (plan.shared_port || port_range.isEmpty())
            continue;
        ports[a] = free_ports(port_range, per_address, ips.back().toLatin1().constData());
        if (ports[a].empty())
            return QStringLiteral("not enough free ports in %1 on %2").arg(port_range, ips.back());
    }
    const int silent = meters * plan.silent_per_mille / 1000;
    std::vector<QJsonArray> lists(ports.size());
    for (int i = 0; i < meters; ++i) {
        QJsonObject meter{{"number", 41000001 + i}};
        const std::size_t a = static_cast<std::size_t>(i / per_address);
        if (!ports[a].empty())
            meter.insert("port", ports[a][static_cast<std::size_t>(i % per_address)]);
        if (plan.addresses > 0)
            meter.insert("listen", ips[a]);
        // Silent meters spread evenly through the list: they accept the connection, never answer.
        if (silent > 0 && i % (meters / silent) == 0 && i / (meters / silent) < silent)
            meter.insert("faults", QJsonArray{"no_answer"});
        lists[a].append(meter);
    }
    const QString dir = QFileInfo(path("simulator.json")).path();
    for (std::size_t a = 0; a < lists.size(); ++a) {
        const int part = plan.addresses > 0 ? static_cast<int>(a) : -1;
        QJsonObject config{{"first_port", 0}, {"shared_port", plan.shared_port}, {"auth", "high"},
                           {"password_file", path("meter_passwords")},
                           {"start_time", plan.speed > 0 ? fast_start().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss"))
                                                         : start_time(meters).replace(' ', 'T')},
                           {"gray_list", part_file(dir, "gray_list", "xml", part)}, {"log_level", 0},
                           {"history_days", 3}, {"meter_list", lists[a]}};
        if (plan.speed > 0)
            config.insert("speed", plan.speed);
        if (plan.ciphered) {
            config.insert("auth", "high_gmac");
            config.insert("security", "authenticated_encrypted");
            config.insert("key_file", path("meter_keys"));
        }
        if (plan.delay_ms > 0)
            config.insert("faults", QJsonArray{QStringLiteral("delay,delay_ms=%1").arg(plan.delay_ms)});
        if (plan.max_info > 0)
            config.insert("max_info", plan.max_info);
        write_file(part_file(dir, "simulator", "json", part), QJsonDocument(config).toJson());
    }
    return QString();
}

// Waits until the simulator has written its gray list (it listens on every port then); an error
// text, or empty.
QString wait_for_gray_list(QProcess& simulator, const QString& gray_list, const QString& output)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 120000) {
        if (read_file(gray_list).contains("</gray_list_meters>"))
            return QString();
        if (simulator.waitForFinished(50)) {
            const QByteArray said = read_file(output).trimmed();
            return QStringLiteral("the simulator stopped: ") + QString::fromUtf8(said.mid(said.lastIndexOf('\n') + 1));
        }
    }
    return QStringLiteral("the simulator wrote no gray list");
}

void run_round(benchmark::State& state, const RoundSpec& plan)
{
    const int meters = plan.meters;
    const int metrics_port = 33464; // in this benchmark's own range
    for (auto _ : state) {
        QTemporaryDir dir;
        const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
        // Console only: the log file's writes would hide the service's own.
        write_file(path("easylog.conf"), read_file(EASYLOG_CONF).replace("TO_FILE              =  true",
                                                                           "TO_FILE              =  false"));
        write_file(path("meter_passwords"), "benchSecret0042\n");
        QFile::setPermissions(path("meter_passwords"), QFile::ReadOwner | QFile::WriteOwner);
        write_file(path("meter_keys"), "block_cipher_key=000102030405060708090A0B0C0D0E0F\n"
                                       "authentication_key=D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\n");
        QFile::setPermissions(path("meter_keys"), QFile::ReadOwner | QFile::WriteOwner);

        Processes p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        p.simulator.setProcessEnvironment(env);
        p.simulator.setStandardOutputFile(path("simulator.out"));
        p.simulator.setStandardErrorFile(path("simulator.out"));
        QElapsedTimer sim_clock;
        // Ports taken from a range may be taken by someone else before the simulator listens on
        // them: it then stops, and is started again on ports free at that time.
        QString failure;
        for (int attempt = 0; attempt < 3; ++attempt) {
            failure = write_simulator_config(plan, path);
            if (!failure.isEmpty())
                break;
            sim_clock.start();
            if (plan.addresses > 0) {
                p.parts.clear();
                for (int part = 0; part < plan.addresses && failure.isEmpty(); ++part) {
                    p.parts.push_back(std::make_unique<QProcess>());
                    QProcess& sim = *p.parts.back();
                    sim.setProcessEnvironment(env);
                    sim.setStandardOutputFile(part_file(dir.path(), "simulator", "out", part));
                    sim.setStandardErrorFile(part_file(dir.path(), "simulator", "out", part));
                    sim.start(SIMULATOR_BINARY, {"--config", part_file(dir.path(), "simulator", "json", part)});
                }
                for (int part = 0; part < plan.addresses && failure.isEmpty(); ++part)
                    failure = wait_for_gray_list(*p.parts[static_cast<std::size_t>(part)],
                                                 part_file(dir.path(), "gray_list", "xml", part),
                                                 part_file(dir.path(), "simulator", "out", part));
                if (failure.isEmpty() && !join_gray_lists(dir.path(), plan.addresses))
                    failure = QStringLiteral("the simulators' gray lists could not be joined");
                if (failure.isEmpty())
                    break;
                continue;
            }
            p.simulator.start(SIMULATOR_BINARY, {"--config", path("simulator.json")});
            failure = wait_for_gray_list(p.simulator, path("gray_list.xml"), path("simulator.out"));
            if (failure.isEmpty())
                break;
        }
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toUtf8().constData());
            return;
        }

        const QString url = QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                                .arg(env_or("S2V_BROKER_USER", "s2v_test"),
                                     env_or("S2V_BROKER_PASSWORD", "s2v_test_password"),
                                     env_or("S2V_BROKER_PORT", "5679"));
        QString settings =
            QStringLiteral("[uspd_params]\nuspd_time_zone_sec=10800\nwait_meter_timeout=%1\n")
                .arg(kMeterTimeoutS);
        if (plan.max_sessions > 0)
            settings += QStringLiteral("max_sessions=%1\n").arg(plan.max_sessions);
        settings += QStringLiteral("[rabbit_settings]\nconn_path=%1\nexchange_name=%2\nvhost=%3\n"
                                   "queue_name=s2v_bench_%4_queue\nrouting_key=s2v_bench_%4\n"
                                   "part_routing_key_for_send_varnok5=bench%4.0.ul.zelkor1_stm.varnok5.\n")
                        .arg(url, env_or("S2V_BROKER_EXCHANGE", "kestil.api"), env_or("S2V_BROKER_VHOST", "/api"))
                        .arg(::getpid());
        if (plan.metrics)
            settings += QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(metrics_port);
        // A round alone: the clocks run fast but retry pauses run on the monotonic clock, so the
        // silent meters' retries would land in the next round instead of within their hour.
        settings += QStringLiteral("[retries]\nhourly_pauses_min=0\ndaily_pauses_min=0\nmonthly_pauses_min=0\n");
        write_file(path("settings.ini"), settings.toUtf8());
        QFile::setPermissions(path("settings.ini"), QFile::ReadOwner | QFile::WriteOwner);

        BrokerCount delivered;
        if (!delivered.start(QStringLiteral("bench%1.#").arg(::getpid()), path("uplinks.jsonl"))) {
            state.SkipWithError("no broker listener (python3-pika, scripts/broker-env)");
            return;
        }

        env.insert("LD_PRELOAD", FAKETIME_LIBRARY);
        if (plan.speed > 0) {
            // The service's clock starts where the meters' clocks are now, and runs as fast.
            const QDateTime now = fast_start().addMSecs(sim_clock.elapsed() * plan.speed);
            env.insert("FAKETIME", QStringLiteral("@%1 x%2").arg(now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))).arg(plan.speed));
        } else {
            env.insert("FAKETIME", QStringLiteral("@") + start_time(meters));
        }
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("TMPDIR", dir.path());
        p.service.setProcessEnvironment(env);
        p.service.setWorkingDirectory(dir.path());
        p.service.setStandardOutputFile(path("service.out"));
        p.service.setStandardErrorFile(path("service.out"));
        // S2V_BENCH_SERVICE_WRAPPER="perf record -o FILE --" starts the service under a profiler;
        // the process figures are then the wrapper's. (heaptrack crashes beside libfaketime.)
        const QStringList wrapper = env_or("S2V_BENCH_SERVICE_WRAPPER", "").split(' ', Qt::SkipEmptyParts);
        if (wrapper.isEmpty())
            p.service.start(SERVICE_BINARY, QStringList{});
        else
            p.service.start(wrapper.front(), wrapper.mid(1) << QStringLiteral(SERVICE_BINARY));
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
        std::unique_ptr<Scraper> scraper = plan.metrics ? std::make_unique<Scraper>(metrics_port) : nullptr;
        const int silent = meters * plan.silent_per_mille / 1000;
        const int limit_ms = 120000 + meters * 200 + silent * (kMeterTimeoutS * 1000 * 4);
        if (!wait_for(log, "All meters requested", limit_ms)) {
            state.SkipWithError("the round did not end in time");
            return;
        }
        const double seconds = static_cast<double>(round.nsecsElapsed()) / 1e9;
        if (scraper) {
            state.counters["scrapes"] = scraper->answers();
            scraper.reset();
        }
        const double cpu = cpu_seconds(pid) - cpu_before;
        const double rss = peak_rss_mb(pid);
        QThread::msleep(3000); // the last uplinks reach the listener
        state.SetIterationTime(seconds);
        state.counters["round_s"] = seconds;
        state.counters["cpu_s"] = cpu;
        state.counters["peak_rss_MB"] = rss;
        state.counters["per_meter_ms"] = seconds * 1000.0 / meters;
        state.counters["uplinks"] = delivered.count();
        state.counters["log_MB"] = static_cast<double>(QFileInfo(log).size()) / 1e6;
        state.counters["disk_MB"] = written_mb(pid) - static_cast<double>(QFileInfo(log).size()) / 1e6;
        state.counters["db_MB"] = static_cast<double>(QFileInfo(path("service_state.db")).size()
                                                      + QFileInfo(path("service_state.db-wal")).size())
                                  / 1e6;
        double sim_cpu = plan.addresses > 0 ? 0 : cpu_seconds(p.simulator.processId());
        for (const auto& part : p.parts)
            sim_cpu += cpu_seconds(part->processId());
        state.counters["sim_cpu_s"] = sim_cpu;
        if (plan.speed > 0)
            measure_later_round(state, p, log, delivered, path("service_state.db"), limit_ms);
    }
}

// Every meter behind one converter port: one line, one meter at a time.
void BM_HourlyRound(benchmark::State& state)
{
    run_round(state, RoundSpec{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0, true, 0,
                               state.range(2) != 0});
}

// The same rounds with every meter ciphered (HLS-GMAC, authenticated encryption) or not: cpu_s
// and later_cpu_s of both against each other are what ciphering costs the service.
// The first round reserves every meter's first block of invocation counters (one synchronous
// commit for the whole gray list); the later round (later_cpu_s) is the steady state, where a block
// lasts a thousand rounds. Both clocks run `speed` times as fast, as in BM_LaterRound.
void BM_CipheredRound(benchmark::State& state)
{
    RoundSpec plan{static_cast<int>(state.range(0)), 0, 0, true, 0, false};
    plan.ciphered = state.range(1) != 0;
    plan.speed = static_cast<int>(state.range(2));
    plan.max_info = static_cast<int>(state.range(3));
    run_round(state, plan);
}

// One port per meter (a modem each), every answer `delay_ms` late, `max_sessions` lines at once.
void BM_FleetRound(benchmark::State& state)
{
    run_round(state, RoundSpec{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                               static_cast<int>(state.range(2)), false, static_cast<int>(state.range(3))});
}
// A central poller's fleet: meters on ports of several loopback addresses.
void BM_CentralRound(benchmark::State& state)
{
    RoundSpec plan{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                   static_cast<int>(state.range(2)), false, static_cast<int>(state.range(3))};
    plan.addresses = static_cast<int>(state.range(4));
    run_round(state, plan);
}
// The first round and the second (hourly) one, with both clocks `speed` times as fast.
void BM_LaterRound(benchmark::State& state)
{
    RoundSpec plan{static_cast<int>(state.range(0)), 0, 0, true, 0, false};
    plan.speed = static_cast<int>(state.range(1));
    run_round(state, plan);
}
} // namespace

BENCHMARK(BM_HourlyRound)
    ->ArgNames({"meters", "silent_per_mille", "metrics"})
    ->Args({100, 0, 0})
    ->Args({100, 100, 0})
    ->Args({1000, 0, 0})
    ->Args({1000, 0, 1})
    ->Args({1000, 10, 0})
    ->Args({10000, 0, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_CipheredRound)
    ->ArgNames({"meters", "ciphered", "speed", "max_info"})
    ->Args({1000, 0, 20, 110})
    ->Args({1000, 1, 20, 110})
    ->Args({1000, 0, 20, 128})
    ->Args({1000, 1, 20, 128})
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
    // max_sessions 0: not given, the service sizes its sessions itself.
    ->Args({1000, 50, 150, 0})
    ->Args({10000, 50, 150, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The clocks run fast enough that the 11:05 round comes within minutes, slow enough that the
// service has loaded its fleet before 10:05 (it takes a second at 10,000 meters) and the first round
// ends well before 11:05 (10,000 meters: under two minutes). 10,000 meters take about a quarter of
// an hour; filter them in with --benchmark_filter=BM_LaterRound/meters:10000.
BENCHMARK(BM_LaterRound)
    ->ArgNames({"meters", "speed"})
    ->Args({1000, 10})
    ->Args({10000, 6})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// 50,000 meters on five loopback addresses, 10,000 ports each (raise the open-file limit for the
// simulator, which listens on all of them): only when the filter names it, e.g.
// --benchmark_filter=meters:50000; about ten minutes.
bool central_round_asked()
{
    const QByteArray command_line = read_file(QStringLiteral("/proc/self/cmdline"));
    return command_line.contains("meters:50000");
}
const bool central_round_registered = central_round_asked()
    && benchmark::RegisterBenchmark("BM_CentralRound", BM_CentralRound)
           ->ArgNames({"meters", "silent_per_mille", "delay_ms", "max_sessions", "addresses"})
           ->Args({50000, 50, 150, 0, 5})
           ->Iterations(1)
           ->UseManualTime()
           ->Unit(benchmark::kSecond);
