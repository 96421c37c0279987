// The whole service against simulated meters and the project's RabbitMQ (scripts/start-broker):
// the service binary and the meter simulator run as separate processes in a scratch directory, an
// independent pika client listens to the uplinks, and the payload decoder reads them back.
// Both clocks start shortly before five past the hour, when the hourly profile is read.
// Tests derive from ServiceEndToEndTest; the knobs below change the fleet, the settings and the clock.
#pragma once
#include "uplink_text.h"
#include "varnok5_decoder.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>


constexpr int kWaitMs = 300000; // the poll itself takes seconds; this is room for a loaded machine
const std::vector<uint32_t> kAnswering = {31000001, 31000002, 31000004, 31000005};
constexpr uint32_t kSilent = 31000003;
const char kHourProfile[] = "1.0.99.1.0.255";

inline QString env_or(const char* name, const char* fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

// A child process that is always gone when the test ends, whichever way it ends.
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
    QProcess& operator*() { return *process_; }
    QProcess* operator->() { return process_.get(); }

private:
    std::unique_ptr<QProcess> process_;
};

struct Uplink {
    std::string routing_key;
    UplinkInput input;
    DecodedVarnok5 decoded;
    DecodeStatus status = DecodeStatus::Empty;
    std::string error;
};

class ServiceEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        if (!QFile::exists(FAKETIME_LIBRARY))
            GTEST_SKIP() << "libfaketime is not installed (package faketime)";
        ASSERT_TRUE(QFile::copy(EASYLOG_CONF, path("easylog.conf")));
        // Both processes run in UTC, so the rows' wall-clock stamps are known here.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        start_ = QDateTime(now.date(), QTime(now.time().hour(), 4, 30), Qt::UTC);
        prefix_ = QStringLiteral("e2e%1.0.ul.zelkor1_stm.varnok5.").arg(::getpid());
    }

    // The command queue is durable: it would outlive the test in the shared broker.
    void TearDown() override
    {
        service_.stop();
        if (queue_name().isEmpty())
            return;
        QProcess peer;
        peer.start("/usr/bin/python3", {AMQP_PEER_SCRIPT, "delete-queue", queue_name()});
        peer.waitForFinished(30000);
    }

    QString queue_name() const
    {
        return prefix_.isEmpty() ? QString() : QStringLiteral("s2v_e2e_%1_queue").arg(::getpid());
    }

    // The command queue as the broker sees it: {"exists", "messages", "consumers", ...}.
    static QJsonObject queue_info(const QString& queue)
    {
        QProcess peer;
        peer.start("/usr/bin/python3", {AMQP_PEER_SCRIPT, "queue-info", queue});
        if (!peer.waitForFinished(30000))
            return {};
        return QJsonDocument::fromJson(peer.readAllStandardOutput().trimmed()).object();
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    static bool write_file(const QString& file_name, const QByteArray& content)
    {
        QFile f(file_name);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }

    QByteArray read_file(const QString& name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    template <typename Condition>
    static bool wait_until(Condition condition, int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(100);
        }
        return true;
    }

    // The default fleet: five meters, the third of which never answers.
    static QJsonArray default_fleet()
    {
        QJsonArray meters;
        for (uint32_t number = 31000001; number <= 31000005; ++number) {
            QJsonObject meter{{"number", static_cast<qint64>(number)}};
            if (number == kSilent)
                meter.insert("faults", QJsonArray{"no_answer"});
            meters.append(meter);
        }
        return meters;
    }

    // `overrides` replaces keys of the simulator's JSON configuration (for example "meter_list",
    // "speed" or "profile_entries"). `gray_list_file` is where the simulator writes its gray list
    // (another name keeps it away from the service).
    void start_simulator(const QJsonObject& overrides = {}, const QString& gray_list_file = "gray_list.xml")
    {
        ASSERT_TRUE(write_file(path("meter_passwords"), "e2eSecret0042\n"));
        QFile::setPermissions(path("meter_passwords"), QFile::ReadOwner | QFile::WriteOwner);
        const QJsonObject config{{"first_port", 0},
                                 {"auth", "high"},
                                 {"password_file", path("meter_passwords")},
                                 {"start_time", start_.toString("yyyy-MM-ddThh:mm:ss")},
                                 {"gray_list", path(gray_list_file)},
                                 {"log_level", 1},
                                 {"meter_list", default_fleet()}};
        QJsonObject merged = config;
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            merged.insert(it.key(), it.value());
        ASSERT_TRUE(write_file(path("simulator.json"), QJsonDocument(merged).toJson()));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        simulator_->setProcessEnvironment(env);
        simulator_->setProgram(SIMULATOR_BINARY);
        simulator_->setArguments({"--config", path("simulator.json")});
        // One descriptor for both streams: two opens of one file would overwrite each other.
        simulator_->setProcessChannelMode(QProcess::MergedChannels);
        simulator_->setStandardOutputFile(path("simulator.out"));
        simulator_->start();
        ASSERT_TRUE(simulator_->waitForStarted(10000));
        ASSERT_TRUE(wait_until([&] { return !read_file(gray_list_file).isEmpty(); }, 60000))
            << read_file("simulator.out").constData();
    }

    void start_listener()
    {
        listener_->setProgram("/usr/bin/python3");
        listener_->setArguments({UPLINK_LISTENER_SCRIPT, "--json", "--prefix", prefix_});
        listener_->start();
        ASSERT_TRUE(listener_->waitForStarted(10000));
        ASSERT_TRUE(wait_until(
            [&] {
                read_uplinks();
                return listener_ready_;
            },
            60000))
            << listener_->readAllStandardError().constData();
    }

    // `extra_settings` is appended to settings.ini (more groups or keys); `faketime` replaces the
    // FAKETIME value (default: the fixed start time, ticking at real speed).
    void start_service(const QString& extra_settings = {}, const QString& faketime = {})
    {
        const QString settings = QStringLiteral(
            "[rs485_params]\nrs485_port=%7\n"
            "[uspd_params]\nuspd_time_zone_sec=10800\nwait_meter_timeout=3\n"
            "[rabbit_settings]\nconn_path=%1\nexchange_name=%2\nqueue_name=%6\n"
            "routing_key=s2v_e2e_%3_routing_key\npart_routing_key_for_send_varnok5=%4\nvhost=%5\n");
        const QString url = !conn_path_.isEmpty() ? conn_path_
                                                  : QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
                                                        .arg(env_or("S2V_BROKER_USER", "s2v_test"),
                                                             env_or("S2V_BROKER_PASSWORD", "s2v_test_password"),
                                                             env_or("S2V_BROKER_PORT", "5679"));
        ASSERT_TRUE(write_file(path("settings.ini"),
                               settings.arg(url, env_or("S2V_BROKER_EXCHANGE", "kestil.api"))
                                   .arg(::getpid())
                                   .arg(prefix_, env_or("S2V_BROKER_VHOST", "/api"), queue_name(), rs485_port_)
                                   .toUtf8()
                                   + "[clock]\n" + clock_settings_.toUtf8() + extra_settings.toUtf8()));
        QFile::setPermissions(path("settings.ini"), QFile::ReadOwner | QFile::WriteOwner);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", FAKETIME_LIBRARY);
        if (faketime_file_.isEmpty()) {
            env.insert("FAKETIME", faketime.isEmpty() ? "@" + start_.toString("yyyy-MM-dd hh:mm:ss") : faketime);
        } else {
            // The clock follows the file, read at every call, so a test can step it while the service runs.
            env.remove("FAKETIME");
            env.insert("FAKETIME_TIMESTAMP_FILE", faketime_file_);
            env.insert("FAKETIME_NO_CACHE", "1");
        }
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("TZ", "UTC");
        // The service's debug lines (scripts, uplinks, frames) are off unless switched on here.
        if (debug_lines_)
            env.insert("QT_LOGGING_RULES", "*.debug=true");
        // The single-instance keys live under TMPDIR: a service started by other work on this
        // machine must not make this one exit.
        env.insert("TMPDIR", dir_.path());
        // The sanitizer runtime would refuse to run behind the preloaded clock library.
        const QString asan = env.value("ASAN_OPTIONS");
        env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");
        service_->setProcessEnvironment(env);
        service_->setWorkingDirectory(dir_.path());
        service_->setProgram(SERVICE_BINARY);
        // One descriptor for both streams: two opens of one file would overwrite each other.
        service_->setProcessChannelMode(QProcess::MergedChannels);
        service_->setStandardOutputFile(path("service.out"));
        service_->start();
        ASSERT_TRUE(service_->waitForStarted(10000));
        service_started_.start();
    }

    // Takes every complete line the listener printed so far.
    void read_uplinks()
    {
        listener_->waitForReadyRead(50);
        pending_ += listener_->readAllStandardOutput();
        int end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QByteArray line = pending_.left(end).trimmed();
            pending_.remove(0, end + 1);
            if (line == "\"READY\"") {
                listener_ready_ = true;
                continue;
            }
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            Uplink u;
            u.routing_key = message.value("routing_key").toString().toStdString();
            const std::string body = QByteArray::fromHex(message.value("body_hex").toString().toLatin1()).toStdString();
            if (read_uplink_or_hex(body, u.input, u.error))
                u.status = decode_varnok5(u.input.payload, u.decoded);
            uplinks_.push_back(u);
        }
    }

    // Hour-profile rows per meter number, taken from the routing key.
    std::map<std::string, std::vector<const Uplink*>> hour_rows() const
    {
        std::map<std::string, std::vector<const Uplink*>> rows;
        const std::string prefix = prefix_.toStdString();
        for (const Uplink& u : uplinks_) {
            if (u.status == DecodeStatus::Ok && std::string(varnok5_kind_name(u.decoded.kind)) == "hour profile"
                && u.routing_key.rfind(prefix, 0) == 0)
                rows[u.routing_key.substr(prefix.size())].push_back(&u);
        }
        return rows;
    }

    bool every_answering_meter_sent_two_hour_rows() const
    {
        const auto rows = hour_rows();
        for (uint32_t number : kAnswering) {
            auto it = rows.find(std::to_string(number));
            if (it == rows.end() || it->second.size() < 2)
                return false;
        }
        return true;
    }

    std::string diagnostics() const
    {
        return "service log:\n" + read_file("service.out").right(6000).toStdString() + "\nsimulator:\n"
               + read_file("simulator.out").right(3000).toStdString();
    }


    // Uplinks of one kind ("hour profile", "day profile", "month profile", "event") per meter number,
    // the meter number taken from the routing key.
    std::map<std::string, std::vector<const Uplink*>> uplinks_of_kind(const std::string& kind) const
    {
        std::map<std::string, std::vector<const Uplink*>> rows;
        const std::string prefix = prefix_.toStdString();
        for (const Uplink& u : uplinks_) {
            if (u.status == DecodeStatus::Ok && varnok5_kind_name(u.decoded.kind) == kind
                && u.routing_key.rfind(prefix, 0) == 0)
                rows[u.routing_key.substr(prefix.size())].push_back(&u);
        }
        return rows;
    }

    bool every_meter_sent(const std::string& kind, std::size_t at_least,
                          const std::vector<uint32_t>& meters = kAnswering) const
    {
        const auto rows = uplinks_of_kind(kind);
        for (uint32_t number : meters) {
            auto it = rows.find(std::to_string(number));
            if (it == rows.end() || it->second.size() < at_least)
                return false;
        }
        return true;
    }

    bool service_log_contains(const QByteArray& text) const { return read_file("service.out").contains(text); }
    bool simulator_log_contains(const QByteArray& text) const { return read_file("simulator.out").contains(text); }

    // The service's clock as libfaketime shows it to the service, when it ticks at real speed from
    // start_: accurate to the few seconds the process took to start.
    QDateTime service_now() const { return start_.addMSecs(service_started_.elapsed()); }

    bool wait_for_command_queue()
    {
        return wait_until([&] { return queue_info(queue_name()).value("consumers").toInt() == 1; }, 120000);
    }

    struct CommandReply {
        int exit_code = -1;
        QJsonObject reply;
        QByteArray output;
    };

    // One command through the operator's client; `data` is the request's "data" member, passed in a
    // file because gray lists carry passwords.
    CommandReply send_command(const QString& msg_type, const QJsonObject& data = {})
    {
        CommandReply result;
        const QString data_file = path(QStringLiteral("command_%1.json").arg(++commands_sent_));
        if (!write_file(data_file, QJsonDocument(data).toJson(QJsonDocument::Compact)))
            return result;
        QProcess client;
        client.start(COMMAND_CLIENT_BINARY, {"--settings", path("settings.ini"), "--msg-type", msg_type,
                                             "--data-file", data_file, "--timeout", "60"});
        if (!client.waitForFinished(90000)) {
            client.kill();
            client.waitForFinished(10000);
            return result;
        }
        result.exit_code = client.exitCode();
        result.output = client.readAllStandardOutput() + client.readAllStandardError();
        const int start = result.output.indexOf('{');
        if (start >= 0)
            result.reply = QJsonDocument::fromJson(result.output.mid(start, result.output.lastIndexOf('}') - start + 1))
                               .object();
        return result;
    }

    // One attribute of a meter of gray_list.xml ("meter_id", "port", "password", ...).
    QString gray_list_value(uint32_t number, const char* attribute, const QString& file = "gray_list.xml") const
    {
        for (const QByteArray& line : read_file(file).split('\n')) {
            if (!line.contains("meter_id=\"" + QByteArray::number(number) + "\""))
                continue;
            const QByteArray key = QByteArray(" ") + attribute + "=\"";
            const int from = line.indexOf(key);
            if (from < 0)
                return {};
            const int begin = from + key.size();
            return QString::fromUtf8(line.mid(begin, line.indexOf('"', begin) - begin));
        }
        return {};
    }

    // Reads objects ("8:0.0.1.0.0.255:2") from a simulated meter with the meter_read tool, outside the
    // service; the password comes from the first line of `password_file`.
    QByteArray read_meter(uint32_t number, const QStringList& objects, const QString& password_file = "meter_passwords")
    {
        QProcess reader;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        reader.setProcessEnvironment(env);
        reader.start(METER_READ_BINARY, QStringList{"--host", "127.0.0.1", "--port", gray_list_value(number, "port"),
                                                    "--meter", QString::number(number), "--auth", "high",
                                                    "--password-file", path(password_file), "--timeout", "10"}
                                            + objects);
        if (!reader.waitForFinished(90000)) {
            reader.kill();
            reader.waitForFinished(10000);
            return {};
        }
        return reader.readAllStandardOutput() + reader.readAllStandardError();
    }

    QTemporaryDir dir_;
    QString conn_path_; // the service's broker URL (or node list); empty: the project's broker
    QElapsedTimer service_started_;
    QDateTime start_;
    QString prefix_;
    QString rs485_port_ = QStringLiteral("/dev/ttyUSB0");
    bool debug_lines_ = true; // false: the service logs at its default level, as installed
    // Keys of the [clock] group. The service's clock is faked, so what the kernel says of the
    // host's synchronisation means nothing for it.
    QString clock_settings_ = QStringLiteral("require_sync=false\n");
    // A libfaketime timestamp file instead of FAKETIME (see start_service).
    QString faketime_file_;
    Child simulator_;
    Child listener_;
    Child service_;
    QByteArray pending_;
    bool listener_ready_ = false;
    int commands_sent_ = 0;
    std::vector<Uplink> uplinks_;
};

