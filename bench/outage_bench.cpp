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
#include "uplink_text.h"
#include "varnok5_decoder.h"

#include "bench_files.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using bench::env_or;
using bench::write_file;

using bench::read_file;

constexpr int64_t kZoneOffset = 10800; // uspd_time_zone_sec of the settings below
constexpr uint32_t kFirstMeter = 51000001;

bool wait_until(const std::function<bool()>& condition, qint64 timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(200);
    }
    return true;
}

QDateTime hour_of(const QDateTime& t) { return QDateTime(t.date(), QTime(t.time().hour(), 0), Qt::UTC); }
// The hour whose row the first hourly poll (five past) at or after `t` reads last.
QDateTime hour_of_next_poll(const QDateTime& t) { return hour_of(t.addSecs(3600 - 5 * 60)); }
uint32_t payload_time(const QDateTime& meter_time)
{
    return static_cast<uint32_t>(meter_time.toSecsSinceEpoch() + kZoneOffset);
}

// A child process that is gone when the run ends, whichever way it ends.
class Child {
public:
    Child() : process_(std::make_unique<QProcess>()) {}
    ~Child() { stop(); }
    void stop()
    {
        if (process_->state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
        process_->waitForFinished(10000);
    }
    QProcess* operator->() { return process_.get(); }

private:
    std::unique_ptr<QProcess> process_;
};

// One row as the broker carries it: meter, table (-1 the hour profile, 0..9 an event log),
// capture time, and for events the last cell (two records of one log may share a second).
using Row = std::tuple<uint32_t, int, uint32_t, uint32_t>;

// Reads the listener's output as it grows: every uplink decoded, rows counted once.
class Delivered {
public:
    Delivered(QString file, std::string prefix) : file_(std::move(file)), prefix_(std::move(prefix)) {}

    void update()
    {
        QFile f(file_);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(offset_))
            return;
        const QByteArray chunk = f.readAll();
        const int end = chunk.lastIndexOf('\n');
        if (end < 0)
            return;
        offset_ += end + 1;
        for (const QByteArray& line : chunk.left(end).split('\n')) {
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            if (message.isEmpty())
                continue;
            ++uplinks_;
            const std::string key = message.value("routing_key").toString().toStdString();
            if (key.rfind(prefix_, 0) != 0)
                continue;
            const uint32_t meter = static_cast<uint32_t>(std::stoul(key.substr(prefix_.size())));
            const std::string body =
                QByteArray::fromHex(message.value("body_hex").toString().toLatin1()).toStdString();
            UplinkInput input;
            DecodedVarnok5 decoded;
            std::string error;
            if (!read_uplink_or_hex(body, input, error) || decode_varnok5(input.payload, decoded) != DecodeStatus::Ok) {
                ++undecoded_;
                continue;
            }
            Row row;
            if (is_event_kind(decoded.kind))
                row = {meter, decoded.log_number, decoded.time, decoded.last_cell};
            else if (std::string(varnok5_kind_name(decoded.kind)) == "hour profile")
                row = {meter, -1, decoded.time, 0};
            else
                continue;
            if (!rows_.insert(row).second)
                ++duplicates_;
        }
    }

    bool has(const Row& row) const { return rows_.count(row) != 0; }
    // The payload time of the oldest hour row that arrived for a meter (0: none yet).
    uint32_t first_hour_row(uint32_t meter) const
    {
        const auto it = rows_.lower_bound(Row{meter, -1, 0, 0});
        return it != rows_.end() && std::get<0>(*it) == meter && std::get<1>(*it) == -1 ? std::get<2>(*it) : 0;
    }
    // Whether a meter's hour rows reach `time`.
    bool has_hour_row_from(uint32_t meter, uint32_t time) const
    {
        const auto it = rows_.lower_bound(Row{meter, -1, time, 0});
        return it != rows_.end() && std::get<0>(*it) == meter && std::get<1>(*it) == -1;
    }
    std::size_t missing_of(const std::set<Row>& expected) const
    {
        return static_cast<std::size_t>(
            std::count_if(expected.begin(), expected.end(), [&](const Row& r) { return !has(r); }));
    }
    int uplinks() const { return uplinks_; }
    int duplicates() const { return duplicates_; }
    int undecoded() const { return undecoded_; }

private:
    QString file_;
    std::string prefix_;
    qint64 offset_ = 0;
    std::set<Row> rows_;
    int uplinks_ = 0;
    int duplicates_ = 0;
    int undecoded_ = 0;
};

// The clock column as meter_read prints it: the twelve bytes of a COSEM date-time in hex.
QDateTime capture_time(const QString& cell)
{
    const QByteArray b = QByteArray::fromHex(cell.toLatin1());
    if (b.size() != 12)
        return {};
    const auto u = [&b](int i) { return static_cast<int>(static_cast<uint8_t>(b[i])); };
    return QDateTime(QDate(u(0) * 256 + u(1), u(2), u(3)), QTime(u(5), u(6), u(7)), Qt::UTC);
}

// Where the service met each event log for the first time: (meter, log) -> the newest record's
// time then. Only records after it are ever sent; a first round that runs long meets the last
// meters' logs well after the round began.
using MetAt = std::map<std::pair<uint32_t, int>, QDateTime>;
MetAt logs_met(const QByteArray& service_log)
{
    static const QRegularExpression counted(
        R"re(Event table 0\.0\.99\.98\.(\d)\.255 meter: (\d+) counted; newest entry \d+ captured at (\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d))re");
    MetAt met;
    for (auto it = counted.globalMatch(QString::fromUtf8(service_log)); it.hasNext();) {
        const auto m = it.next();
        const QDateTime t = QDateTime::fromString(m.captured(3), QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        met.emplace(std::make_pair(m.captured(2).toUInt(), m.captured(1).toInt()),
                    QDateTime(t.date(), t.time(), Qt::UTC));
    }
    return met;
}

// The records of the meter's ten event logs stamped within [from, to] and after the service met
// the log, from meter_read's output.
void parse_events(uint32_t meter, const QByteArray& output, const QDateTime& from, const QDateTime& to,
                  const MetAt& met, std::set<Row>& out)
{
    static const QRegularExpression header(R"re(^7:0\.0\.99\.98\.(\d)\.255:2: \d+ rows$)re");
    int log = -1;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (const auto m = header.match(line); m.hasMatch()) {
            log = m.captured(1).toInt();
            continue;
        }
        const QStringList cells = line.trimmed().split(QStringLiteral(" | "));
        if (log < 0 || !line.startsWith(QStringLiteral("  ")) || cells.size() < 2)
            continue;
        const QDateTime stamp = capture_time(cells.front());
        const auto first = met.find({meter, log});
        if (stamp.isValid() && stamp >= from && stamp <= to && (first == met.end() || stamp > first->second))
            out.insert({meter, log, payload_time(stamp), cells.back().toUInt()});
    }
}

// Reads held back while the outbox was full, from the line that ends each hold.
int64_t held_back_reads(const QByteArray& service_log)
{
    static const QRegularExpression resumed(R"re(Outbox has room again: .*; (\d+) reads were held back)re");
    int64_t held = 0;
    for (auto it = resumed.globalMatch(QString::fromUtf8(service_log)); it.hasNext();)
        held += it.next().captured(1).toLongLong();
    return held;
}

struct Run {
    QTemporaryDir dir;
    QDateTime start;
    QElapsedTimer sim_clock;
    int speed = 60;
    quint16 relay_port = 0;
    Child simulator, service, listener, relay;

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QDateTime sim_now() const { return start.addMSecs(sim_clock.elapsed() * speed); }
    qint64 real_ms_until(const QDateTime& t) const { return std::max<qint64>(0, sim_now().msecsTo(t) / speed); }

    // The relay's port, and the meters' ports, may be held for a minute by a connection another
    // program's meter round closed (TIME_WAIT of a socket that did not allow reuse): try again until
    // it is free.
    bool start_relay()
    {
        QElapsedTimer trying;
        trying.start();
        while (!try_relay()) {
            relay.stop();
            if (trying.elapsed() > 180000)
                return false;
            std::cerr << "relay port " << relay_port << " taken; trying again\n";
            QThread::msleep(2000);
        }
        return true;
    }

    // The simulator exits when one of its ports is taken; true once it has written its gray list.
    bool start_simulator()
    {
        QElapsedTimer trying;
        trying.start();
        for (;;) {
            QFile::remove(path("gray_list.xml"));
            sim_clock.start();
            simulator->start(QStringLiteral(SIMULATOR_BINARY), {"--config", path("simulator.json")});
            bool exited = !simulator->waitForStarted(10000);
            const bool listed = wait_until(
                [&] {
                    exited = exited || simulator->waitForFinished(1);
                    return exited || read_file(path("gray_list.xml")).contains("</gray_list_meters>");
                },
                120000);
            if (listed && !exited)
                return true;
            simulator.stop();
            if (trying.elapsed() > 180000)
                return false;
            std::cerr << "the simulator could not listen on its ports; trying again\n";
            QThread::msleep(5000);
        }
    }

    bool try_relay()
    {
        const quint16 port = relay_port;
        relay->setProgram(QStringLiteral("/usr/bin/python3"));
        relay->setArguments({QStringLiteral(BROKER_RELAY_SCRIPT), QString::number(relay_port),
                             env_or("S2V_BROKER_PORT", "5679")});
        relay->start();
        if (!relay->waitForStarted(10000))
            return false;
        QByteArray line;
        wait_until(
            [&] {
                relay->waitForReadyRead(100);
                line += relay->readAllStandardOutput();
                return line.contains('\n') || relay->state() == QProcess::NotRunning;
            },
            30000);
        return line.trimmed().toUInt() == port;
    }

    // Outbox depth, read with the sqlite3 command as an operator would (-1: not readable now).
    int outbox_depth() const
    {
        QProcess q;
        q.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), path("service_state.db"),
                                            QStringLiteral("SELECT count(*) FROM outbox;")});
        if (!q.waitForFinished(30000) || q.exitCode() != 0)
            return -1;
        bool ok = false;
        const int n = q.readAllStandardOutput().trimmed().toInt(&ok);
        return ok ? n : -1;
    }
};

// Event records of every meter within [from, to], read from the meters with meter_read, a few at a time.
bool meter_events(Run& run, int meters, const QDateTime& from, const QDateTime& to, std::set<Row>& out,
                  std::size_t& logs_met_count)
{
    const MetAt met = logs_met(read_file(run.path("service.out")));
    logs_met_count = met.size();
    if (met.empty())
        std::cerr << "no first contact with any event log in the service's log: every record counts\n";
    constexpr int kAtOnce = 8;
    std::map<uint32_t, quint16> ports;
    static const QRegularExpression meter_tag(R"re(<meter [^>]*>)re");
    static const QRegularExpression id(R"re(meter_id="(\d+)")re");
    static const QRegularExpression port(R"re(port="(\d+)")re");
    const QString xml = QString::fromUtf8(read_file(run.path("gray_list.xml")));
    for (auto it = meter_tag.globalMatch(xml); it.hasNext();) {
        const QString tag = it.next().captured(0);
        ports[id.match(tag).captured(1).toUInt()] = static_cast<quint16>(port.match(tag).captured(1).toUInt());
    }
    std::vector<std::pair<uint32_t, std::unique_ptr<QProcess>>> running;
    int next = 0;
    bool ok = true;
    while (next < meters || !running.empty()) {
        while (next < meters && static_cast<int>(running.size()) < kAtOnce) {
            const uint32_t meter = kFirstMeter + static_cast<uint32_t>(next++);
            QStringList args{"--host", "127.0.0.1", "--port", QString::number(ports[meter]), "--meter",
                             QString::number(meter), "--password-file", run.path("meter_passwords"), "--timeout", "10"};
            for (int log = 0; log < 10; ++log)
                args << QStringLiteral("7:0.0.99.98.%1.255:2").arg(log);
            auto reader = std::make_unique<QProcess>();
            reader->start(QStringLiteral(METER_READ_BINARY), args);
            running.emplace_back(meter, std::move(reader));
        }
        auto& [meter, reader] = running.front();
        if (!reader->waitForFinished(120000) || reader->exitCode() != 0) {
            std::cerr << "meter_read " << meter << ": " << reader->readAllStandardError().constData() << "\n";
            ok = false;
        } else {
            parse_events(meter, reader->readAllStandardOutput(), from, to, met, out);
        }
        running.erase(running.begin());
    }
    return ok;
}

void BM_BrokerOutage(benchmark::State& state)
{
    const int meters = static_cast<int>(state.range(0));
    const int outage_h = static_cast<int>(state.range(1));
    const int cap = static_cast<int>(state.range(2));
    const int delay_ms = static_cast<int>(state.range(3));
    for (auto _ : state) {
        Run run;
        run.speed = static_cast<int>(state.range(4));
        if (qEnvironmentVariableIsSet("S2V_BENCH_KEEP_DIR")) {
            run.dir.setAutoRemove(false);
            std::cerr << "working directory " << run.dir.path().toStdString() << "\n";
        }
        const auto fail = [&](const std::string& why) {
            const QByteArray log = read_file(run.path("service.out"));
            std::cerr << why << "\nservice log (end):\n" << log.right(4000).constData() << "\n";
            state.SkipWithError(why.c_str());
        };
        // A few minutes before an even hour: the event logs are met (counted) at 10:00, the hour
        // profile read at 10:05.
        run.start = QDateTime(QDate(2026, 12, 15), QTime(9, 50), Qt::UTC);
        const QDateTime first_event_poll(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC);

        write_file(run.path("easylog.conf"), read_file(EASYLOG_CONF).replace("TO_FILE              =  true",
                                                                              "TO_FILE              =  false"));
        write_file(run.path("meter_passwords"), "outageSecret042\n");
        QFile::setPermissions(run.path("meter_passwords"), QFile::ReadOwner | QFile::WriteOwner);
        QJsonArray list;
        const int first_port = env_or("S2V_OUTAGE_FIRST_PORT", "23000").toInt();
        for (int i = 0; i < meters; ++i)
            list.append(QJsonObject{{"number", static_cast<qint64>(kFirstMeter) + i}, {"port", first_port + i}});
        const QJsonObject config{{"auth", "high"}, {"password_file", run.path("meter_passwords")},
                                 {"start_time", run.start.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss"))},
                                 {"speed", run.speed}, {"gray_list", run.path("gray_list.xml")},
                                 {"log_level", 0}, {"history_days", 2}, {"events_per_day", 12},
                                 {"meter_list", list}};
        QJsonObject sim_config = config;
        if (delay_ms > 0)
            sim_config.insert("faults", QJsonArray{QStringLiteral("delay,delay_ms=%1").arg(delay_ms)});
        write_file(run.path("simulator.json"), QJsonDocument(sim_config).toJson());

        // The listener first, on the broker itself: it sees every uplink however the relay fares.
        const QString prefix = QStringLiteral("outage%1.0.ul.zelkor1_stm.varnok5.").arg(::getpid());
        run.listener->setStandardOutputFile(run.path("uplinks.jsonl"));
        run.listener->setStandardErrorFile(run.path("listener.err"));
        run.listener->start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(AMQP_PEER), QStringLiteral("listen"), prefix + "#"});
        if (!wait_until([&] { return read_file(run.path("uplinks.jsonl")).contains("READY"); }, 30000)) {
            fail("no broker listener (python3-pika, S2V_BROKER_PORT)");
            return;
        }
        run.relay_port = static_cast<quint16>(env_or("S2V_OUTAGE_RELAY_PORT", "24900").toUInt());
        if (!run.start_relay()) {
            fail("the relay did not start");
            return;
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        run.simulator->setProcessEnvironment(env);
        run.simulator->setProcessChannelMode(QProcess::MergedChannels);
        run.simulator->setStandardOutputFile(run.path("simulator.out"));
        if (!run.start_simulator()) {
            fail("the simulator wrote no gray list");
            return;
        }

        const QString url = QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                                .arg(env_or("S2V_BROKER_USER", "s2v_test"), env_or("S2V_BROKER_PASSWORD", "s2v_test_password"))
                                .arg(run.relay_port);
        const QString settings =
            QStringLiteral("[uspd_params]\nuspd_time_zone_sec=%1\nwait_meter_timeout=3\n"
                           "[outbox]\nmax_messages=%2\n"
                           "[rabbit_settings]\nconn_path=%3\nexchange_name=%4\nvhost=%5\n"
                           "queue_name=s2v_outage_%6_queue\nrouting_key=s2v_outage_%6\n"
                           "part_routing_key_for_send_varnok5=%7\n")
                .arg(kZoneOffset)
                .arg(cap)
                .arg(url, env_or("S2V_BROKER_EXCHANGE", "kestil.api"), env_or("S2V_BROKER_VHOST", "/api"))
                .arg(::getpid())
                .arg(prefix);
        write_file(run.path("settings.ini"), settings.toUtf8());
        QFile::setPermissions(run.path("settings.ini"), QFile::ReadOwner | QFile::WriteOwner);
        // The service's clock starts where the meters' clocks are now, and runs as fast.
        const QDateTime service_start = run.sim_now();
        env.insert("LD_PRELOAD", FAKETIME_LIBRARY);
        env.insert("FAKETIME", QStringLiteral("@%1 x%2").arg(service_start.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))).arg(run.speed));
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("TMPDIR", run.dir.path());
        // Only the read-position lines, for first contact with each event log: every debug line at
        // 1,000 meters (each frame in hex) would be far more log than the run can afford.
        env.insert("QT_LOGGING_RULES", "read_positions.debug=true");
        run.service->setProcessEnvironment(env);
        run.service->setWorkingDirectory(run.dir.path());
        run.service->setProcessChannelMode(QProcess::MergedChannels);
        run.service->setStandardOutputFile(run.path("service.out"));
        run.service->start(QStringLiteral(SERVICE_BINARY), QStringList{});
        if (!run.service->waitForStarted(10000)) {
            fail("the service did not start");
            return;
        }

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
        const QDateTime events_from = first_event_poll.addSecs(10 * 60);
        const QDateTime events_to = back.addSecs(-10 * 60);
        QDateTime even = hour_of(back).addSecs(3600);
        if (even.time().hour() % 2 != 0)
            even = even.addSecs(3600);
        wait_until([&] {
            delivered.update();
            return run.sim_now() >= even.addSecs(20 * 60);
        }, run.real_ms_until(even.addSecs(20 * 60)) + 60000);
        std::size_t logs_met_count = 0;
        if (!meter_events(run, meters, events_from, events_to, expected, logs_met_count)) {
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
        if (!complete) {
            std::cerr << missing << " rows never arrived, for example:\n";
            int shown = 0;
            for (const Row& row : expected) {
                if (delivered.has(row))
                    continue;
                const auto& [meter, table, time, last] = row;
                std::cerr << "  meter " << meter << (table < 0 ? " hour profile " : " event log ")
                          << (table < 0 ? std::string() : std::to_string(table) + " ")
                          << QDateTime::fromSecsSinceEpoch(time - kZoneOffset, Qt::UTC)
                                 .toString(QStringLiteral("hh:mm:ss"))
                                 .toStdString()
                          << " (" << last << ")\n";
                if (++shown == 20)
                    break;
            }
        }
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
