// The end-to-end fixture with a fast clock and the means to break things: hours pass in minutes
// (the service under libfaketime, the simulator with the same speed and start), the broker can be
// cut off through a relay, the service killed and restarted, the meters taken off the network and
// brought back, and the meters' own event logs read back to see what should have arrived.
#pragma once
#include "e2e_fixture.h"
#include "port_claims.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QRegularExpression>

#include <sqlite3.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// (log number, payload time, last cell): one event record as the uplink carries it.
using EventRecord = std::tuple<int, uint32_t, uint32_t>;

constexpr int kSpeed = 60;            // simulated seconds per real second
constexpr int64_t kZoneOffset = 10800; // uspd_time_zone_sec of the fixture's settings.ini

class NoLossEndToEndTest : public ServiceEndToEndTest {
protected:
    void TearDown() override
    {
        if (HasFailure() && qEnvironmentVariableIsSet("S2V_E2E_KEEP_DIR")) {
            dir_.setAutoRemove(false);
            std::cerr << "kept " << dir_.path().toStdString() << "\n";
        }
        relay_.stop();
        ServiceEndToEndTest::TearDown();
    }

    // Where both clocks are now; they started together at start_.
    QDateTime sim_now() const { return start_.addMSecs(sim_clock_.elapsed() * kSpeed); }

    // Real time it takes the clocks to reach `t`, plus room for a loaded machine.
    int real_ms_until(const QDateTime& t) const
    {
        return static_cast<int>(std::max<qint64>(0, sim_now().msecsTo(t) / kSpeed)) + 120000;
    }

    // Uplinks are taken in meanwhile: a listener whose output is not read stops consuming.
    bool wait_for_sim_time(const QDateTime& t)
    {
        return wait_until(
            [&] {
                read_uplinks();
                return sim_now() >= t;
            },
            real_ms_until(t));
    }

    // The stamp an uplink carries for a wall-clock time of a meter.
    static uint32_t payload_time(const QDateTime& meter_time)
    {
        return static_cast<uint32_t>(meter_time.toSecsSinceEpoch() + kZoneOffset);
    }

    static QDateTime hour_of(const QDateTime& t)
    {
        return QDateTime(t.date(), QTime(t.time().hour(), 0), Qt::UTC);
    }

    void start_fast_simulator(QJsonObject overrides = {})
    {
        overrides.insert("speed", kSpeed);
        if (!overrides.contains("first_port")) {
            const int meters = overrides.contains("meter_list") ? overrides.value("meter_list").toArray().size()
                                                                 : default_fleet().size();
            const quint16 first = kept_port_block(meters);
            ASSERT_NE(first, 0) << "no free ports for the meters";
            overrides.insert("first_port", first);
        }
        sim_clock_.start();
        start_simulator(overrides);
    }

    // The simulator again after it was killed: same meters, seed and ports, its clock where it
    // would be had it run on. Its gray list is not written again.
    void restart_simulator()
    {
        QJsonObject config = QJsonDocument::fromJson(read_file("simulator.json")).object();
        QJsonArray meters;
        const std::map<uint32_t, quint16> ports = meter_ports();
        for (const QJsonValue& value : config.value("meter_list").toArray()) {
            QJsonObject meter = value.toObject();
            meter.insert("port", ports.at(static_cast<uint32_t>(meter.value("number").toDouble())));
            meters.append(meter);
        }
        config.insert("meter_list", meters);
        config.insert("start_time", sim_now().toString("yyyy-MM-ddThh:mm:ss"));
        config.remove("gray_list");
        ASSERT_TRUE(write_file(path("simulator-restart.json"), QJsonDocument(config).toJson()));
        simulator_->setArguments({"--config", path("simulator-restart.json")});
        // One descriptor for both streams: two opens of one file would overwrite each other.
        simulator_->setProcessChannelMode(QProcess::MergedChannels);
        simulator_->setStandardOutputFile(path("simulator-restart.out"));
        simulator_->start();
        ASSERT_TRUE(simulator_->waitForStarted(10000));
    }

    // `count` consecutive free ports for listeners that are stopped and started again on the same
    // ports (the meters, the relay). They lie below the kernel's ephemeral range (32768 and up):
    // there no outgoing connection of another process can take one while its listener is down.
    // Meters and relays take ports from ranges of their own, and every port is claimed for the
    // test's lifetime (PortClaims): the tests run side by side, and a block chosen while another
    // test's simulator was down once took that simulator's ports.
    enum class PortUse { Meters, Relay };
    static quint16 kept_port_block(int count, PortUse use = PortUse::Meters)
    {
        static std::mt19937 random(static_cast<unsigned>(QCoreApplication::applicationPid()) ^
                                   static_cast<unsigned>(QDateTime::currentMSecsSinceEpoch()));
        const int low = use == PortUse::Meters ? 20000 : 30000;
        const int high = use == PortUse::Meters ? 29999 : 32700;
        std::uniform_int_distribution<int> first(low, high + 1 - count);
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int base = first(random);
            std::vector<std::unique_ptr<QTcpServer>> held;
            std::vector<quint16> claimed;
            bool all_free = true;
            for (int i = 0; i < count && all_free; ++i) {
                const auto port = static_cast<quint16>(base + i);
                all_free = PortClaims::claim(port);
                if (!all_free)
                    break;
                claimed.push_back(port);
                held.push_back(std::make_unique<QTcpServer>());
                all_free = held.back()->listen(QHostAddress::LocalHost, port);
            }
            if (all_free)
                return static_cast<quint16>(base);
            for (const quint16 port : claimed)
                PortClaims::release(port);
        }
        return 0;
    }

    // A relay in front of the broker, on a port of its own that later starts reuse.
    void start_relay()
    {
        if (relay_port_ == 0)
            relay_port_ = kept_port_block(1, PortUse::Relay);
        ASSERT_NE(relay_port_, 0) << "no free port for the relay";
        relay_->setProgram("/usr/bin/python3");
        relay_->setArguments({BROKER_RELAY_SCRIPT, QString::number(relay_port_), env_or("S2V_BROKER_PORT", "5679")});
        relay_->start();
        ASSERT_TRUE(relay_->waitForStarted(10000));
        QByteArray line;
        ASSERT_TRUE(wait_until(
            [&] {
                relay_->waitForReadyRead(100);
                line += relay_->readAllStandardOutput();
                return line.contains('\n') || relay_->state() == QProcess::NotRunning;
            },
            30000));
        const quint16 port = static_cast<quint16>(line.trimmed().toUInt());
        ASSERT_NE(port, 0) << "relay did not start: " << relay_->readAllStandardError().constData();
        relay_port_ = port;
    }

    // The service under the fast clock, from where the clocks are now; through the relay when
    // one was started.
    void start_fast_service(const QString& extra_settings = {})
    {
        if (!service_started_.isValid())
            service_started_ = sim_now();
        const QString faketime = "@" + sim_now().toString("yyyy-MM-dd hh:mm:ss") + QStringLiteral(" x%1").arg(kSpeed);
        const bool had_port = qEnvironmentVariableIsSet("S2V_BROKER_PORT");
        const QByteArray old_port = qgetenv("S2V_BROKER_PORT");
        if (relay_port_ != 0)
            qputenv("S2V_BROKER_PORT", QByteArray::number(relay_port_));
        start_service(extra_settings, faketime);
        if (had_port)
            qputenv("S2V_BROKER_PORT", old_port);
        else
            qunsetenv("S2V_BROKER_PORT");
    }

    // The service dies without a word, as on a power cut; its log is kept beside the new one.
    void kill_service()
    {
        service_.stop();
        QFile::remove(path("service-killed.out"));
        QFile::copy(path("service.out"), path("service-killed.out"));
    }

    std::map<uint32_t, quint16> meter_ports() const
    {
        std::map<uint32_t, quint16> ports;
        static const QRegularExpression meter(R"re(<meter [^>]*>)re");
        static const QRegularExpression id(R"re(meter_id="(\d+)")re");
        static const QRegularExpression port(R"re(port="(\d+)")re");
        const QString xml = QString::fromUtf8(read_file("gray_list.xml"));
        for (auto it = meter.globalMatch(xml); it.hasNext();) {
            const QString tag = it.next().captured(0);
            ports[tag.contains(id) ? id.match(tag).captured(1).toUInt() : 0] =
                static_cast<quint16>(port.match(tag).captured(1).toUInt());
        }
        return ports;
    }

    // Payload times of the hour-profile rows that arrived for a meter.
    std::set<uint32_t> hour_times(uint32_t meter) const
    {
        std::set<uint32_t> times;
        const auto rows = hour_rows();
        if (auto it = rows.find(std::to_string(meter)); it != rows.end())
            for (const Uplink* u : it->second)
                times.insert(u->decoded.time);
        return times;
    }

    // Rows of the service's database as the sqlite3 command would show them: one vector of
    // texts per row (empty when the database cannot be read).
    std::vector<std::vector<std::string>> query_db(const char* sql) const
    {
        std::vector<std::vector<std::string>> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path("service_state.db").toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr)
            != SQLITE_OK) {
            sqlite3_close(db);
            return rows;
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                    row.emplace_back(text ? text : "");
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    // The stored hour-profile position of every meter, as the payload time of its last row.
    std::map<uint32_t, uint32_t> stored_hour_positions() const
    {
        std::map<uint32_t, uint32_t> positions;
        const std::string sql =
            std::string("SELECT meter, capture_time FROM read_positions WHERE table_obis = '") + kHourProfile + "'";
        for (const auto& row : query_db(sql.c_str())) {
            const QDateTime t = QDateTime::fromString(QString::fromStdString(row[1]), Qt::ISODate);
            if (t.isValid())
                positions[static_cast<uint32_t>(std::stoul(row[0]))] =
                    payload_time(QDateTime(t.date(), t.time(), Qt::UTC));
        }
        return positions;
    }

    // Payload times of the hour-profile rows for a meter still waiting in the outbox.
    std::set<uint32_t> outbox_hour_times(uint32_t meter) const
    {
        std::set<uint32_t> times;
        const std::string key = prefix_.toStdString() + std::to_string(meter);
        for (const auto& row : query_db("SELECT CAST(routing_key AS TEXT), CAST(body AS TEXT) FROM outbox")) {
            UplinkInput input;
            DecodedVarnok5 decoded;
            std::string error;
            if (row[0] == key && read_uplink_or_hex(row[1], input, error)
                && decode_varnok5(input.payload, decoded) == DecodeStatus::Ok
                && std::string(varnok5_kind_name(decoded.kind)) == "hour profile")
                times.insert(decoded.time);
        }
        return times;
    }

    std::set<EventRecord> received_events(uint32_t meter) const
    {
        std::set<EventRecord> records;
        const std::string key = prefix_.toStdString() + std::to_string(meter);
        for (const Uplink& u : uplinks_)
            if (u.status == DecodeStatus::Ok && is_event_kind(u.decoded.kind) && u.routing_key == key)
                records.insert({u.decoded.log_number, u.decoded.time, u.decoded.last_cell});
        return records;
    }

    // The records of the meter's ten event logs stamped within [from, to], read from the meter
    // itself by the field tool.
    std::set<EventRecord> meter_events(uint32_t meter, const QDateTime& from, const QDateTime& to) const
    {
        QStringList args{"--host", "127.0.0.1", "--port", QString::number(meter_ports().at(meter)), "--meter",
                         QString::number(meter), "--password-file", path("meter_passwords"), "--timeout", "10"};
        for (int log = 0; log < 10; ++log)
            args << QStringLiteral("7:0.0.99.98.%1.255:2").arg(log);
        QProcess reader;
        reader.start(METER_READ_BINARY, args);
        if (!reader.waitForFinished(120000) || reader.exitCode() != 0) {
            ADD_FAILURE() << "meter_read " << meter << ": " << reader.readAllStandardError().constData();
            return {};
        }
        std::set<EventRecord> records;
        static const QRegularExpression header(R"re(^7:0\.0\.99\.98\.(\d)\.255:2: \d+ rows$)re");
        int log = -1;
        for (const QByteArray& raw : reader.readAllStandardOutput().split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (const auto m = header.match(line); m.hasMatch()) {
                log = m.captured(1).toInt();
                continue;
            }
            const QStringList cells = line.trimmed().split(" | ");
            if (log < 0 || !line.startsWith("  ") || cells.size() < 2)
                continue;
            const QDateTime stamp = capture_time(cells.front());
            if (stamp.isValid() && stamp >= from && stamp <= to)
                records.insert({log, payload_time(stamp), cells.back().toUInt()});
        }
        return records;
    }

    // The clock column as meter_read shows it without the capture objects: the twelve bytes of a
    // COSEM date-time in hex (year high, year low, month, day, weekday, hour, minute, second, ...).
    static QDateTime capture_time(const QString& cell)
    {
        const QByteArray b = QByteArray::fromHex(cell.toLatin1());
        if (b.size() != 12)
            return {};
        const auto u = [&b](int i) { return static_cast<int>(static_cast<uint8_t>(b[i])); };
        return QDateTime(QDate(u(0) * 256 + u(1), u(2), u(3)), QTime(u(5), u(6), u(7)), Qt::UTC);
    }

    static std::string describe(const std::set<EventRecord>& records)
    {
        std::string text;
        int shown = 0;
        for (const auto& [log, time, last] : records) {
            if (++shown > 12)
                return text + " ...";
            text += " (log " + std::to_string(log) + ", " +
                    QDateTime::fromSecsSinceEpoch(time - kZoneOffset, Qt::UTC).toString("hh:mm:ss").toStdString() +
                    ", " + std::to_string(last) + ")";
        }
        return text;
    }

    QElapsedTimer sim_clock_;
    QDateTime service_started_; // first start, on the simulated clock
    Child relay_;
    quint16 relay_port_ = 0;
};
