#include "fleet_run.h"

#include "bench_files.h"
#include "uplink_text.h"
#include "varnok5_decoder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace bench {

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
QDateTime hour_of_next_poll(const QDateTime& t) { return hour_of(t.addSecs(3600 - 5 * 60)); }
QDateTime next_even_hour(const QDateTime& t)
{
    const QDateTime next = hour_of(t).addSecs(3600);
    return next.time().hour() % 2 != 0 ? next.addSecs(3600) : next;
}

uint32_t payload_time(const QDateTime& meter_time)
{
    return static_cast<uint32_t>(meter_time.toSecsSinceEpoch() + kFleetZoneOffset);
}

void Child::stop()
{
    if (process_->state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    process_->waitForFinished(10000);
}

void Delivered::update()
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
        const std::string body = QByteArray::fromHex(message.value("body_hex").toString().toLatin1()).toStdString();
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
        Row& newest = newest_[{meter, std::get<1>(row)}];
        if (!rows_.insert(row).second) {
            ++duplicates_;
            if (row == newest)
                ++newest_again_;
        }
        newest = std::max(newest, row);
    }
}

uint32_t Delivered::first_hour_row(uint32_t meter) const
{
    const auto it = rows_.lower_bound(Row{meter, -1, 0, 0});
    return it != rows_.end() && std::get<0>(*it) == meter && std::get<1>(*it) == -1 ? std::get<2>(*it) : 0;
}

bool Delivered::has_hour_row_from(uint32_t meter, uint32_t time) const
{
    const auto it = rows_.lower_bound(Row{meter, -1, time, 0});
    return it != rows_.end() && std::get<0>(*it) == meter && std::get<1>(*it) == -1;
}

std::size_t Delivered::missing_of(const std::set<Row>& expected) const
{
    return static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.end(), [&](const Row& r) { return !has(r); }));
}

void show_missing(const std::set<Row>& expected, const Delivered& delivered)
{
    std::cerr << delivered.missing_of(expected) << " rows never arrived, for example:\n";
    int shown = 0;
    for (const Row& row : expected) {
        if (delivered.has(row))
            continue;
        const auto& [meter, table, time, last] = row;
        std::cerr << "  meter " << meter << (table < 0 ? " hour profile " : " event log ")
                  << (table < 0 ? std::string() : std::to_string(table) + " ")
                  << QDateTime::fromSecsSinceEpoch(time - kFleetZoneOffset, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                         .toStdString()
                  << " (" << last << ")\n";
        if (++shown == 20)
            break;
    }
}

int64_t held_back_reads(const QByteArray& service_log)
{
    static const QRegularExpression resumed(R"re(Outbox has room again: .*; (\d+) reads were held back)re");
    int64_t held = 0;
    for (auto it = resumed.globalMatch(QString::fromUtf8(service_log)); it.hasNext();)
        held += it.next().captured(1).toLongLong();
    return held;
}

Run::Run(int clock_speed) : speed(clock_speed)
{
    if (qEnvironmentVariableIsSet("S2V_BENCH_KEEP_DIR")) {
        dir.setAutoRemove(false);
        std::cerr << "working directory " << dir.path().toStdString() << "\n";
    }
}

void Run::show_failure(const std::string& why) const
{
    std::cerr << why << "\nservice log (end):\n" << read_file(path("service.out")).right(4000).constData() << "\n";
}

qint64 Run::real_ms_until(const QDateTime& t) const
{
    return std::max<qint64>(0, sim_now().msecsTo(t) / speed);
}

void Run::write_simulator_config(const QJsonArray& meter_list, int delay_ms, const QJsonArray& faults)
{
    write_file(path("meter_passwords"), "fleetSecret042\n");
    QFile::setPermissions(path("meter_passwords"), QFile::ReadOwner | QFile::WriteOwner);
    QJsonObject config{{"auth", "high"}, {"password_file", path("meter_passwords")},
                       {"start_time", start.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss"))},
                       {"speed", speed}, {"gray_list", path("gray_list.xml")},
                       {"event_logs", path("event_logs.txt")},
                       {"log_level", 0}, {"history_days", 2}, {"events_per_day", 12},
                       {"meter_list", meter_list}};
    QJsonArray all = faults;
    if (delay_ms > 0)
        all.append(QStringLiteral("delay,delay_ms=%1").arg(delay_ms));
    if (!all.isEmpty())
        config.insert("faults", all);
    write_file(path("simulator.json"), QJsonDocument(config).toJson());
}

std::string Run::start_all(const QString& name, const QString& extra_settings)
{
    prefix = QStringLiteral("%1%2.0.ul.zelkor1_stm.varnok5.").arg(name).arg(::getpid());
    if (!start_listener(prefix))
        return "no broker listener (python3-pika, S2V_BROKER_PORT)";
    if (!start_relay())
        return "the relay did not start";
    if (!start_simulator())
        return "the simulator wrote no gray list";
    write_service_settings(prefix, name, extra_settings);
    service_start = start_service();
    return service_start.isValid() ? std::string() : "the service did not start";
}

bool Run::start_listener(const QString& prefix)
{
    listener->setStandardOutputFile(path("uplinks.jsonl"));
    listener->setStandardErrorFile(path("listener.err"));
    listener->start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(AMQP_PEER), QStringLiteral("listen"), prefix + "#"});
    return wait_until([&] { return read_file(path("uplinks.jsonl")).contains("READY"); }, 30000);
}

bool Run::start_relay()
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

bool Run::try_relay()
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

bool Run::start_simulator()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    simulator->setProcessEnvironment(env);
    simulator->setProcessChannelMode(QProcess::MergedChannels);
    simulator->setStandardOutputFile(path("simulator.out"));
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

void Run::write_service_settings(const QString& prefix, const QString& name, const QString& extra)
{
    const QString url = QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                            .arg(env_or("S2V_BROKER_USER", "s2v_test"),
                                 env_or("S2V_BROKER_PASSWORD", "s2v_test_password"))
                            .arg(relay_port);
    const QString settings =
        QStringLiteral("[uspd_params]\nuspd_time_zone_sec=%1\nwait_meter_timeout=3\n"
                       "[rabbit_settings]\nconn_path=%2\nexchange_name=%3\nvhost=%4\n"
                       "queue_name=s2v_%5_%6_queue\nrouting_key=s2v_%5_%6\n"
                       "part_routing_key_for_send_varnok5=%7\n")
            .arg(kFleetZoneOffset)
            .arg(url, env_or("S2V_BROKER_EXCHANGE", "kestil.api"), env_or("S2V_BROKER_VHOST", "/api"), name)
            .arg(::getpid())
            .arg(prefix);
    write_file(path("settings.ini"), (settings + extra).toUtf8());
    QFile::setPermissions(path("settings.ini"), QFile::ReadOwner | QFile::WriteOwner);
    write_file(path("easylog.conf"),
               read_file(EASYLOG_CONF).replace("TO_FILE              =  true", "TO_FILE              =  false"));
}

QDateTime Run::start_service()
{
    const QDateTime now = sim_now();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    env.insert("LD_PRELOAD", FAKETIME_LIBRARY);
    env.insert("FAKETIME",
               QStringLiteral("@%1 x%2").arg(now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))).arg(speed));
    env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    env.insert("TMPDIR", dir.path());
    // Only the read-position lines, for first contact with each event log: every debug line at
    // fleet size (each frame in hex) would be far more log than the run can afford.
    env.insert("QT_LOGGING_RULES", "read_positions.debug=true");
    service->setProcessEnvironment(env);
    service->setWorkingDirectory(dir.path());
    service->setProcessChannelMode(QProcess::MergedChannels);
    service->setStandardOutputFile(path("service.out"), QIODevice::Append);
    service->start(QStringLiteral(SERVICE_BINARY), QStringList{});
    return service->waitForStarted(10000) ? now : QDateTime();
}

int Run::outbox_depth() const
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

namespace {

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
MetAt first_contacts(const QByteArray& service_log)
{
    static const QRegularExpression counted(
        R"re(Event table 0\.0\.99\.98\.(\d)\.255 meter: (\d+) counted; )re"
        R"re(newest entry \d+ captured at (\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d))re");
    MetAt met;
    for (auto it = counted.globalMatch(QString::fromUtf8(service_log)); it.hasNext();) {
        const auto m = it.next();
        const QDateTime t = QDateTime::fromString(m.captured(3), QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        met.emplace(std::make_pair(m.captured(2).toUInt(), m.captured(1).toInt()),
                    QDateTime(t.date(), t.time(), Qt::UTC));
    }
    return met;
}

// One record of a meter's log, expected when it is stamped within [from, to] and after the service
// first met the log (records before that contact are never sent, by design).
void count_event_record(const std::pair<uint32_t, int>& meter_log, const QDateTime& stamp, uint32_t last_cell,
                        const QDateTime& from, const QDateTime& to, const MetAt& met, std::set<Row>& out)
{
    const auto first = met.find(meter_log);
    if (stamp.isValid() && stamp >= from && stamp <= to && (first == met.end() || stamp > first->second))
        out.insert({meter_log.first, meter_log.second, payload_time(stamp), last_cell});
}

// The records of the meter's event logs stamped within [from, to] and after the service met the
// log, from meter_read's output; the logs read whole (a bit each), since a read cut off by a fault
// names only the logs it finished.
unsigned parse_events(uint32_t meter, const QByteArray& output, const QDateTime& from, const QDateTime& to,
                      const MetAt& met, std::set<Row>& out)
{
    static const QRegularExpression header(R"re(^7:0\.0\.99\.98\.(\d)\.255:2: \d+ rows$)re");
    int log = -1;
    unsigned read = 0;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (const auto m = header.match(line); m.hasMatch()) {
            log = m.captured(1).toInt();
            read |= 1U << log;
            continue;
        }
        const QStringList cells = line.trimmed().split(QStringLiteral(" | "));
        if (log < 0 || !line.startsWith(QStringLiteral("  ")) || cells.size() < 2)
            continue;
        count_event_record({meter, log}, capture_time(cells.front()), cells.back().toUInt(), from, to, met, out);
    }
    return read;
}

std::map<uint32_t, quint16> meter_ports(const QByteArray& gray_list)
{
    static const QRegularExpression meter_tag(R"re(<meter [^>]*>)re");
    static const QRegularExpression id(R"re(meter_id="(\d+)")re");
    static const QRegularExpression port(R"re(port="(\d+)")re");
    std::map<uint32_t, quint16> ports;
    const QString xml = QString::fromUtf8(gray_list);
    for (auto it = meter_tag.globalMatch(xml); it.hasNext();) {
        const QString tag = it.next().captured(0);
        ports[id.match(tag).captured(1).toUInt()] = static_cast<quint16>(port.match(tag).captured(1).toUInt());
    }
    return ports;
}

} // namespace

std::size_t drop_before_first_contact(std::set<Row>& rows, const QByteArray& service_log)
{
    const MetAt met = first_contacts(service_log);
    std::size_t dropped = 0;
    for (auto it = rows.begin(); it != rows.end();) {
        const auto& [meter, table, time, last] = *it;
        const auto first = table < 0 ? met.end() : met.find({meter, table});
        if (first != met.end() && time <= payload_time(first->second)) {
            it = rows.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

bool meter_events(Run& run, const std::vector<uint32_t>& meters, const QDateTime& from, const QDateTime& to,
                  int tries, std::set<Row>& out, std::size_t& logs_met, std::size_t at_once)
{
    const MetAt met = first_contacts(read_file(run.path("service.out")));
    logs_met = met.size();
    if (met.empty())
        std::cerr << "no first contact with any event log in the service's log: every record counts\n";
    const std::map<uint32_t, quint16> ports = meter_ports(read_file(run.path("gray_list.xml")));
    constexpr unsigned kAllLogs = (1U << 10) - 1;
    // A meter's logs still to read (a bit each), and how often it was tried.
    struct Job {
        uint32_t meter;
        unsigned logs;
        int tried;
    };
    struct Reading {
        Job job;
        std::unique_ptr<QProcess> process;
    };
    std::vector<Reading> running;
    std::vector<Job> queue;
    for (const uint32_t meter : meters)
        queue.push_back({meter, kAllLogs, 0});
    std::size_t next = 0;
    bool ok = true;
    while (next < queue.size() || !running.empty()) {
        while (next < queue.size() && running.size() < at_once) {
            Job job = queue[next++];
            const auto port = ports.find(job.meter);
            QStringList args{"--host", "127.0.0.1", "--port", QString::number(port == ports.end() ? 0 : port->second),
                             "--meter", QString::number(job.meter), "--password-file", run.path("meter_passwords"),
                             "--timeout", "10"};
            for (int log = 0; log < 10; ++log)
                if (job.logs & (1U << log))
                    args << QStringLiteral("7:0.0.99.98.%1.255:2").arg(log);
            auto reader = std::make_unique<QProcess>();
            reader->start(QStringLiteral(METER_READ_BINARY), args);
            ++job.tried;
            running.push_back({job, std::move(reader)});
        }
        Reading& reading = running.front();
        Job& job = reading.job;
        if (reading.process->waitForFinished(120000))
            job.logs &= ~parse_events(job.meter, reading.process->readAllStandardOutput(), from, to, met, out);
        if (job.logs != 0 && job.tried < tries) {
            queue.push_back(job);
        } else if (job.logs != 0) {
            std::cerr << "meter_read " << job.meter << ": " << reading.process->readAllStandardError().constData()
                      << "\n";
            ok = false;
        }
        running.erase(running.begin());
    }
    return ok;
}

bool held_events(Run& run, const std::vector<uint32_t>& meters, const QDateTime& from, const QDateTime& to,
                 std::set<Row>& out, std::size_t& logs_met)
{
    const MetAt met = first_contacts(read_file(run.path("service.out")));
    logs_met = met.size();
    if (met.empty())
        std::cerr << "no first contact with any event log in the service's log: every record counts\n";
    const QString file = run.path("event_logs.txt");
    QFile::remove(file);
    ::kill(static_cast<pid_t>(run.simulator->processId()), SIGUSR2);
    // Written whole under another name and renamed: once it is there, it is complete.
    if (!wait_until([&] { return QFile::exists(file); }, 300000))
        return false;
    const std::set<uint32_t> wanted(meters.begin(), meters.end());
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    while (!in.atEnd()) {
        const QList<QByteArray> cells = in.readLine().trimmed().split(' ');
        if (cells.size() < 4)
            continue;
        const uint32_t meter = cells[0].toUInt();
        const int log = cells[1].toInt();
        if (wanted.count(meter) == 0)
            continue;
        const QDateTime t = QDateTime::fromString(QString::fromLatin1(cells[2]), QStringLiteral("yyyy-MM-ddThh:mm:ss"));
        count_event_record({meter, log}, QDateTime(t.date(), t.time(), Qt::UTC), cells.back().toUInt(), from, to, met,
                           out);
    }
    return true;
}

} // namespace bench
