#pragma once
// How the simulator is set up: defaults, a JSON file, a password file and the command line, in
// that order of precedence (the command line wins). plan_meters() checks it all and gives the
// settings of every meter.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>

#include "sim_meter.h"

namespace sim {

// One entry of the JSON "meter_list": what differs from the defaults for that meter.
struct MeterOverride {
    std::optional<uint32_t> number;
    std::optional<uint16_t> address;
    std::optional<uint16_t> port;
    std::optional<QByteArray> password;
    std::optional<dlms::Authentication> authentication;
    std::optional<dlms::SecurityPolicy> security;
    std::optional<int64_t> clock_offset;
    std::optional<double> drift_per_day;
    std::optional<std::vector<FaultSpec>> faults;
    std::optional<bool> wrapper;
    std::optional<QString> listen;  // its own address to listen on
};

struct SimulatorConfig {
    int meters = 1;
    uint16_t first_port = 4059;
    bool shared_port = false;
    bool wrapper = false;  // TCP lines speak the wrapper of IEC 62056-47 instead of HDLC
    QString call_in;       // "HOST:PORT": every meter connects there instead of listening
    QString listen = QStringLiteral("127.0.0.1");
    QString serial_device;  // non-empty: serve the meters on this serial line instead of TCP
    qint32 baud = 9600;
    QString parity = QStringLiteral("none");
    int stop_bits = 1;
    dlms::Authentication authentication = dlms::Authentication::High;
    QByteArray password;                 // every meter's, unless the password file names the meter
    QMap<uint32_t, QByteArray> passwords;
    dlms::SecurityPolicy security = dlms::SecurityPolicy::None;
    dlms::CipherKeys keys;               // from the key file, the same for every meter
    dlms::SecretKey master_key;
    uint32_t first_number = 12345678;
    std::optional<LocalSeconds> start_time;  // empty: the host's local time at start
    double speed = 1.0;
    uint64_t seed = 1;
    uint32_t profile_entries = 1024;
    uint32_t history_days = 62;
    double events_per_day = 2;
    int64_t clock_offset = 0;
    double drift_per_day = 0;
    uint16_t max_pdu = 512;
    uint16_t max_info = 110;
    int inactivity_timeout = 120;  // seconds without a byte before a connection is closed
    QString gray_list;             // write gray_list.xml here when set
    QString gray_list_ip;          // the address written there (default: the listen address)
    QString event_logs;            // SIGUSR2 writes every meter's event logs here when set
    int log_level = 1;
    std::vector<FaultSpec> faults;  // for every meter without its own list
    std::vector<MeterOverride> meter_list;
};

struct MeterPlan {
    MeterSettings settings;
    uint16_t port = 0;
    QString listen;  // the address its port is on
};

constexpr char kDefaultPassword[] = "12345678";

[[nodiscard]] bool load_config_file(const QString& path, SimulatorConfig& config, QString& error);
// Lines "PASSWORD" (every meter) or "METER_NUMBER:PASSWORD"; blank lines and "#" comments skipped.
[[nodiscard]] bool read_password_file(const QString& path, SimulatorConfig& config, QString& error);
// Lines block_cipher_key=<32 hex>, authentication_key=<32 hex>, master_key=<32 hex> (optional).
[[nodiscard]] bool read_key_file(const QString& path, SimulatorConfig& config, QString& error);
[[nodiscard]] bool security_from_name(const QString& name, dlms::SecurityPolicy& out);
// Each meter's own system title: "SIM", 0 and the meter number (4 bytes, big-endian).
dlms::Bytes meter_system_title(uint32_t meter_number);
const char* policy_name(dlms::SecurityPolicy p);
[[nodiscard]] bool parse_start_time(const QString& text, std::optional<LocalSeconds>& out);
LocalSeconds host_local_now();
uint16_t default_address(uint32_t meter_number);  // meter_number % 16365 + 16, as the service computes it
[[nodiscard]] bool plan_meters(const SimulatorConfig& config, std::vector<MeterPlan>& out, QString& error);

// The whole command line (arguments()[0] is the program). `help` set: print `error` and exit 0.
[[nodiscard]] bool configure_from_command_line(const QStringList& arguments, SimulatorConfig& config, QString& error,
                                               bool& help);

}  // namespace sim
