// The pieces of the long fleet benchmarks (bench_outage, bench_soak): the service binary, one
// meter_simulator process with a port per meter, a relay between the service and the broker whose
// death is a broker outage as the service sees it, and an independent listener on the broker that
// counts every hour row and event record delivered. Both clocks run `speed` times as fast as real
// time (libfaketime for the service).
#pragma once

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QTime>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace bench {

constexpr int64_t kFleetZoneOffset = 10800; // uspd_time_zone_sec of the service's settings

// Polls `condition` every 200 ms; false when `timeout_ms` passed first.
bool wait_until(const std::function<bool()>& condition, qint64 timeout_ms);

QDateTime hour_of(const QDateTime& t);
// The hour whose row the first hourly poll (five past) at or after `t` reads last.
QDateTime hour_of_next_poll(const QDateTime& t);
// The first even hour after the hour of `t`: when the event logs are polled next.
QDateTime next_even_hour(const QDateTime& t);
// A meter's time as the payload carries it.
uint32_t payload_time(const QDateTime& meter_time);

// A child process that is gone when the run ends, whichever way it ends.
class Child {
public:
    Child() : process_(std::make_unique<QProcess>()) {}
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // SIGKILL, and wait until it is gone.
    void stop();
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

    void update();
    bool has(const Row& row) const { return rows_.count(row) != 0; }
    // The payload time of the oldest hour row that arrived for a meter (0: none yet).
    uint32_t first_hour_row(uint32_t meter) const;
    // Whether a meter's hour rows reach `time`.
    bool has_hour_row_from(uint32_t meter, uint32_t time) const;
    std::size_t missing_of(const std::set<Row>& expected) const;
    int uplinks() const { return uplinks_; }
    int duplicates() const { return duplicates_; }
    int undecoded() const { return undecoded_; }
    // Duplicates that repeated the newest row of their meter's table delivered before them.
    int newest_again() const { return newest_again_; }

private:
    QString file_;
    std::string prefix_;
    qint64 offset_ = 0;
    std::set<Row> rows_;
    int uplinks_ = 0;
    int duplicates_ = 0;
    int undecoded_ = 0;
    int newest_again_ = 0;
    std::map<std::pair<uint32_t, int>, Row> newest_;
};

// Prints up to 20 expected rows that never arrived.
void show_missing(const std::set<Row>& expected, const Delivered& delivered);

// Reads held back while the outbox was full, from the lines that end each hold.
int64_t held_back_reads(const QByteArray& service_log);

// A few minutes before an even hour: the event logs are met (counted) at 10:00, the hour profile
// read at 10:05.
const QDateTime kFleetStart(QDate(2026, 12, 15), QTime(9, 50), Qt::UTC);
const QDateTime kFirstEventPoll(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC);

struct Run {
    // S2V_BENCH_KEEP_DIR=1 keeps the working directory.
    explicit Run(int clock_speed);

    QTemporaryDir dir;
    QDateTime start = kFleetStart; // the meters' clocks when the simulator started
    QElapsedTimer sim_clock;
    int speed = 60;
    quint16 relay_port = 0;
    QProcessEnvironment service_env;
    Child simulator, service, listener, relay;

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QDateTime sim_now() const { return start.addMSecs(sim_clock.elapsed() * speed); }
    qint64 real_ms_until(const QDateTime& t) const;

    // The listener, the relay on `relay_port`, the simulator (simulator.json written), then the
    // service with settings.ini plus `extra_settings`, its routing keys and queue named after `name`
    // and this process; what failed, or empty.
    std::string start_all(const QString& name, const QString& extra_settings);
    // The routing keys of the service's uplinks begin with this; when the service started first.
    QString prefix;
    QDateTime service_start;

    // The common part of the simulator's configuration for the meters of `meter_list`; the
    // meters' password file is written too.
    void write_simulator_config(const QJsonArray& meter_list, int delay_ms, const QJsonArray& faults = {});
    // The listener on the broker itself, for every routing key below `prefix`: it sees every uplink
    // however the relay fares.
    bool start_listener(const QString& prefix);
    // The relay's port, and the meters' ports, may be held for a minute by a connection another
    // program's meter round closed (TIME_WAIT of a socket that did not allow reuse): try again
    // until it is free.
    bool start_relay();
    // The simulator exits when one of its ports is taken; true once it has written its gray list.
    bool start_simulator();
    // settings.ini for a service that publishes through the relay; `extra` adds groups of its own.
    void write_service_settings(const QString& prefix, const QString& name, const QString& extra);
    // Starts (or starts again) the service, its clock where the meters' clocks are now, running
    // as fast; its console output is appended to service.out. The simulated start, or an invalid
    // time when it did not start.
    QDateTime start_service();
    // Says why the run failed, with the end of the service's log.
    void show_failure(const std::string& why) const;
    // Outbox depth, read with the sqlite3 command as an operator would (-1: not readable now).
    int outbox_depth() const;

private:
    bool try_relay();
};

// Drops the event records of `rows` stamped at or before the service's first contact with their
// log as service.out shows it now (a log met late, after faults cut the first reads off, holds
// records that are never sent, by design); how many were dropped.
std::size_t drop_before_first_contact(std::set<Row>& rows, const QByteArray& service_log);

// Event records of `meters` stamped within [from, to], read from the meters with meter_read, a
// few at a time, each meter tried up to `tries` times; only records after the service's first
// contact with their log count (records before it are never sent, by design), and that contact
// is taken from the service's read-position lines in service.out (`logs_met`: logs met).
// `at_once` readers run side by side (a read that meets a fault waits out its time-out).
bool meter_events(Run& run, const std::vector<uint32_t>& meters, const QDateTime& from, const QDateTime& to,
                  int tries, std::set<Row>& out, std::size_t& logs_met, std::size_t at_once = 8);

// The same records as the simulator holds them right now, from the event-log file it writes on
// SIGUSR2: no reads over the air, so neither the frame faults nor the service's own polls slow
// it down (at 10,000 meters the reads took hours). False when the file did not come.
bool held_events(Run& run, const std::vector<uint32_t>& meters, const QDateTime& from, const QDateTime& to,
                 std::set<Row>& out, std::size_t& logs_met);

} // namespace bench
