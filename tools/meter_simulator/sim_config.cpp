#include "sim_config.h"

#include "dlms/key_file.h"

#include "sim_call_in.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <cmath>
#include <set>
#include <utility>

namespace sim {

namespace {

constexpr qint64 kMaxConfigBytes = 16 << 20;

bool auth_from_name(const QString& name, dlms::Authentication& out)
{
    if (name == QLatin1String("none"))
        out = dlms::Authentication::None;
    else if (name == QLatin1String("low"))
        out = dlms::Authentication::Low;
    else if (name == QLatin1String("high"))
        out = dlms::Authentication::High;
    else if (name == QLatin1String("high_gmac"))
        out = dlms::Authentication::HighGmac;
    else
        return false;
    return true;
}

// JSON numbers are doubles: whole numbers in [lo, hi] only.
bool whole(const QJsonValue& v, double lo, double hi, double& out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (d != std::floor(d) || d < lo || d > hi)
        return false;
    out = d;
    return true;
}

bool read_faults(const QJsonValue& v, std::vector<FaultSpec>& out, QString& error)
{
    if (!v.isArray()) {
        error = QStringLiteral("\"faults\" must be an array");
        return false;
    }
    out.clear();
    for (const QJsonValue& item : v.toArray()) {
        // Either the command-line form "kind,key=value" or an object with the same keys.
        std::string text;
        if (item.isString()) {
            text = item.toString().toStdString();
        } else if (item.isObject()) {
            const QJsonObject o = item.toObject();
            text = o.value(QStringLiteral("kind")).toString().toStdString();
            for (auto it = o.begin(); it != o.end(); ++it) {
                if (it.key() == QLatin1String("kind"))
                    continue;
                text += "," + it.key().toStdString() + "=" +
                        (it.value().isString() ? it.value().toString() : QString::number(it.value().toDouble(), 'g', 12)).toStdString();
            }
        }
        FaultSpec f;
        std::string why;
        if (!parse_fault(text, f, why)) {
            error = QStringLiteral("fault: ") + QString::fromStdString(why);
            return false;
        }
        out.push_back(f);
    }
    return true;
}

bool read_meter(const QJsonObject& o, MeterOverride& m, QString& error)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString& k = it.key();
        const QJsonValue& v = it.value();
        double d = 0;
        bool ok = true;
        if (k == QLatin1String("number") && (ok = whole(v, 0, 4294967295.0, d)))
            m.number = static_cast<uint32_t>(d);
        else if (k == QLatin1String("address") && (ok = whole(v, 0, 16383, d)))
            m.address = static_cast<uint16_t>(d);
        else if (k == QLatin1String("wrapper") && (ok = v.isBool()))
            m.wrapper = v.toBool();
        else if (k == QLatin1String("port") && (ok = whole(v, 0, 65535, d)))
            m.port = static_cast<uint16_t>(d);
        else if (k == QLatin1String("listen") && (ok = v.isString()))
            m.listen = v.toString();
        else if (k == QLatin1String("password") && (ok = v.isString()))
            m.password = v.toString().toUtf8();
        else if (k == QLatin1String("auth")) {
            dlms::Authentication a{};
            if ((ok = auth_from_name(v.toString(), a)))
                m.authentication = a;
        } else if (k == QLatin1String("security")) {
            dlms::SecurityPolicy sp{};
            if ((ok = security_from_name(v.toString(), sp)))
                m.security = sp;
        } else if (k == QLatin1String("clock_offset") && (ok = whole(v, -3e9, 3e9, d)))
            m.clock_offset = static_cast<int64_t>(d);
        else if (k == QLatin1String("drift") && (ok = v.isDouble()))
            m.drift_per_day = v.toDouble();
        else if (k == QLatin1String("faults")) {
            std::vector<FaultSpec> f;
            if (!read_faults(v, f, error))
                return false;
            m.faults = f;
        } else if (ok) {
            error = QStringLiteral("unknown key \"%1\" in meter_list").arg(k);
            return false;
        }
        if (!ok) {
            error = QStringLiteral("bad value of \"%1\" in meter_list").arg(k);
            return false;
        }
    }
    return true;
}

}  // namespace

LocalSeconds host_local_now()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    return from_civil(Civil{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()});
}

bool parse_start_time(const QString& text, std::optional<LocalSeconds>& out)
{
    if (text == QLatin1String("now")) {
        out.reset();
        return true;
    }
    const QDateTime dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid())
        return false;
    const QDate d = dt.date();
    const QTime t = dt.time();
    out = from_civil(Civil{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()});
    return true;
}

uint16_t default_address(uint32_t meter_number)
{
    return static_cast<uint16_t>(meter_number % 16365 + 16);
}

bool load_config_file(const QString& path, SimulatorConfig& c, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > kMaxConfigBytes) {
        error = QStringLiteral("%1 is too large").arg(path);
        return false;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &perr);
    if (!doc.isObject()) {
        error = QStringLiteral("%1: not a JSON object (%2)").arg(path, perr.errorString());
        return false;
    }
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString& k = it.key();
        const QJsonValue& v = it.value();
        double d = 0;
        bool ok = true;
        if (k == QLatin1String("meters") && (ok = whole(v, 1, 100000, d)))
            c.meters = static_cast<int>(d);
        else if (k == QLatin1String("first_port") && (ok = whole(v, 0, 65535, d)))
            c.first_port = static_cast<uint16_t>(d);
        else if (k == QLatin1String("shared_port") && (ok = v.isBool()))
            c.shared_port = v.toBool();
        else if (k == QLatin1String("wrapper") && (ok = v.isBool()))
            c.wrapper = v.toBool();
        else if (k == QLatin1String("call_in") && (ok = v.isString()))
            c.call_in = v.toString();
        else if (k == QLatin1String("listen") && (ok = v.isString()))
            c.listen = v.toString();
        else if (k == QLatin1String("serial") && (ok = v.isObject())) {
            const QJsonObject s = v.toObject();
            c.serial_device = s.value(QStringLiteral("device")).toString();
            if (s.contains(QStringLiteral("baud")) && (ok = whole(s.value(QStringLiteral("baud")), 50, 4000000, d)))
                c.baud = static_cast<qint32>(d);
            if (s.contains(QStringLiteral("parity")))
                c.parity = s.value(QStringLiteral("parity")).toString();
            if (s.contains(QStringLiteral("stop_bits")) && ok && (ok = whole(s.value(QStringLiteral("stop_bits")), 1, 2, d)))
                c.stop_bits = static_cast<int>(d);
            ok = ok && !c.serial_device.isEmpty();
        } else if (k == QLatin1String("auth"))
            ok = auth_from_name(v.toString(), c.authentication);
        else if (k == QLatin1String("security"))
            ok = security_from_name(v.toString(), c.security);
        else if (k == QLatin1String("key_file") && (ok = v.isString())) {
            if (!read_key_file(v.toString(), c, error))
                return false;
        }
        else if (k == QLatin1String("password") && (ok = v.isString()))
            c.password = v.toString().toUtf8();
        else if (k == QLatin1String("password_file") && (ok = v.isString())) {
            if (!read_password_file(v.toString(), c, error))
                return false;
        } else if (k == QLatin1String("first_meter_number") && (ok = whole(v, 0, 4294967295.0, d)))
            c.first_number = static_cast<uint32_t>(d);
        else if (k == QLatin1String("start_time"))
            ok = v.isString() && parse_start_time(v.toString(), c.start_time);
        else if (k == QLatin1String("speed") && (ok = v.isDouble() && v.toDouble() >= 0 && v.toDouble() <= 1e6))
            c.speed = v.toDouble();
        else if (k == QLatin1String("seed") && (ok = whole(v, 0, 9007199254740992.0, d)))
            c.seed = static_cast<uint64_t>(d);
        else if (k == QLatin1String("profile_entries") && (ok = whole(v, 1, 1000000, d)))
            c.profile_entries = static_cast<uint32_t>(d);
        else if (k == QLatin1String("history_days") && (ok = whole(v, 0, 3660, d)))
            c.history_days = static_cast<uint32_t>(d);
        else if (k == QLatin1String("events_per_day") && (ok = v.isDouble() && v.toDouble() >= 0 && v.toDouble() <= 1000))
            c.events_per_day = v.toDouble();
        else if (k == QLatin1String("clock_offset") && (ok = whole(v, -3e9, 3e9, d)))
            c.clock_offset = static_cast<int64_t>(d);
        else if (k == QLatin1String("drift") && (ok = v.isDouble()))
            c.drift_per_day = v.toDouble();
        else if (k == QLatin1String("max_pdu") && (ok = whole(v, 64, 65535, d)))
            c.max_pdu = static_cast<uint16_t>(d);
        else if (k == QLatin1String("max_info") && (ok = whole(v, 32, 2030, d)))
            c.max_info = static_cast<uint16_t>(d);
        else if (k == QLatin1String("inactivity_timeout") && (ok = whole(v, 1, 86400, d)))
            c.inactivity_timeout = static_cast<int>(d);
        else if (k == QLatin1String("gray_list") && (ok = v.isString()))
            c.gray_list = v.toString();
        else if (k == QLatin1String("gray_list_ip") && (ok = v.isString()))
            c.gray_list_ip = v.toString();
        else if (k == QLatin1String("event_logs") && (ok = v.isString()))
            c.event_logs = v.toString();
        else if (k == QLatin1String("log_level") && (ok = whole(v, 0, 2, d)))
            c.log_level = static_cast<int>(d);
        else if (k == QLatin1String("faults")) {
            if (!read_faults(v, c.faults, error))
                return false;
        } else if (k == QLatin1String("meter_list") && (ok = v.isArray())) {
            c.meter_list.clear();
            for (const QJsonValue& m : v.toArray()) {
                MeterOverride mo;
                if (!m.isObject() || !read_meter(m.toObject(), mo, error)) {
                    if (error.isEmpty())
                        error = QStringLiteral("meter_list entries must be objects");
                    return false;
                }
                c.meter_list.push_back(mo);
            }
        } else if (ok) {
            error = QStringLiteral("%1: unknown key \"%2\"").arg(path, k);
            return false;
        }
        if (!ok) {
            error = QStringLiteral("%1: bad value of \"%2\"").arg(path, k);
            return false;
        }
    }
    return true;
}

bool read_password_file(const QString& path, SimulatorConfig& c, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("cannot open password file %1: %2").arg(path, file.errorString());
        return false;
    }
    int line_no = 0;
    while (!file.atEnd()) {
        ++line_no;
        const QByteArray line = file.readLine(4096).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int colon = line.indexOf(':');
        bool numbered = false;
        const uint32_t number = colon > 0 ? line.left(colon).toUInt(&numbered) : 0;
        if (numbered && !line.mid(colon + 1).isEmpty())
            c.passwords.insert(number, line.mid(colon + 1));
        else if (!numbered)
            c.password = line;
        else {
            error = QStringLiteral("password file %1, line %2: empty password").arg(path).arg(line_no);
            return false;
        }
    }
    return true;
}

bool security_from_name(const QString& name, dlms::SecurityPolicy& out)
{
    if (name == QLatin1String("none"))
        out = dlms::SecurityPolicy::None;
    else if (name == QLatin1String("authenticated"))
        out = dlms::SecurityPolicy::Authenticated;
    else if (name == QLatin1String("encrypted"))
        out = dlms::SecurityPolicy::Encrypted;
    else if (name == QLatin1String("authenticated_encrypted"))
        out = dlms::SecurityPolicy::AuthenticatedEncrypted;
    else
        return false;
    return true;
}

const char* policy_name(dlms::SecurityPolicy p)
{
    switch (p) {
    case dlms::SecurityPolicy::Authenticated: return "authenticated";
    case dlms::SecurityPolicy::Encrypted: return "encrypted";
    case dlms::SecurityPolicy::AuthenticatedEncrypted: return "authenticated_encrypted";
    case dlms::SecurityPolicy::None: break;
    }
    return "none";
}

dlms::Bytes meter_system_title(uint32_t meter_number)
{
    return {'S', 'I', 'M', 0, static_cast<uint8_t>(meter_number >> 24), static_cast<uint8_t>(meter_number >> 16),
            static_cast<uint8_t>(meter_number >> 8), static_cast<uint8_t>(meter_number)};
}

bool read_key_file(const QString& path, SimulatorConfig& c, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("cannot open key file %1: %2").arg(path, file.errorString());
        return false;
    }
    dlms::KeyFileKeys keys;
    std::string why;
    // The message names the line, never its value.
    if (!dlms::parse_key_file(file.readAll().toStdString(), keys, why)) {
        error = QStringLiteral("key file %1, %2").arg(path, QString::fromStdString(why));
        return false;
    }
    if (keys.block_cipher_key.is_set())
        c.keys.block_cipher_key = keys.block_cipher_key;
    if (keys.authentication_key.is_set())
        c.keys.authentication_key = keys.authentication_key;
    if (keys.master_key.is_set())
        c.master_key = keys.master_key;
    return true;
}

bool plan_meters(const SimulatorConfig& c, std::vector<MeterPlan>& out, QString& error)
{
    const int count = c.meter_list.empty() ? c.meters : static_cast<int>(c.meter_list.size());
    const bool serial = !c.serial_device.isEmpty();
    if (!c.call_in.isEmpty()) {
        QString host;
        uint16_t port = 0;
        if (serial || !parse_call_in(c.call_in, host, port)) {
            error = QStringLiteral("call-in: \"%1\" is not HOST:PORT, or given with a serial line").arg(c.call_in);
            return false;
        }
    }
    if (c.wrapper && serial) {
        error = QStringLiteral("the wrapper is a TCP framing: --wrapper and --serial exclude each other");
        return false;
    }
    if (!c.shared_port && !serial && c.first_port != 0 && c.first_port + count - 1 > 65535) {
        error = QStringLiteral("%1 meters on consecutive ports from %2 do not fit below 65536").arg(count).arg(c.first_port);
        return false;
    }
    std::vector<MeterPlan> plans;
    QSet<uint32_t> numbers;
    std::set<std::pair<QString, quint32>> addresses;  // listen address; port << 16 | HDLC address
    for (int i = 0; i < count; ++i) {
        const MeterOverride m = c.meter_list.empty() ? MeterOverride() : c.meter_list[static_cast<std::size_t>(i)];
        MeterPlan p;
        MeterSettings& s = p.settings;
        s.number = m.number.value_or(c.first_number + static_cast<uint32_t>(i));
        s.physical_address = m.address.value_or(0);
        if (s.physical_address == 0)
            s.physical_address = default_address(s.number);
        s.authentication = m.authentication.value_or(c.authentication);
        s.security = m.security.value_or(c.security);
        s.keys = c.keys;
        s.master_key = c.master_key;
        s.system_title = meter_system_title(s.number);
        const QByteArray password = m.password ? *m.password
                                               : c.passwords.value(s.number, c.password.isEmpty() ? QByteArray(kDefaultPassword) : c.password);
        s.secret.assign(password.begin(), password.end());
        s.clock_offset = m.clock_offset.value_or(c.clock_offset);
        s.wrapper = m.wrapper.value_or(c.wrapper);
        if (s.wrapper && serial) {
            error = QStringLiteral("meter %1: the wrapper is a TCP framing, not for the serial line").arg(s.number);
            return false;
        }
        s.drift_per_day = m.drift_per_day.value_or(c.drift_per_day);
        s.profile_entries = c.profile_entries;
        s.history_days = c.history_days;
        s.events_per_day = c.events_per_day;
        s.max_pdu = c.max_pdu;
        s.max_info = c.max_info;
        s.seed = hash_of(c.seed, s.number);
        s.faults = m.faults.value_or(c.faults);
        p.port = serial ? 0 : m.port.value_or(c.shared_port || c.first_port == 0 ? c.first_port : static_cast<uint16_t>(c.first_port + i));
        p.listen = m.listen.value_or(c.listen);
        const QString who = QStringLiteral("meter %1").arg(s.number);
        if (numbers.contains(s.number)) {
            error = who + QStringLiteral(" appears twice");
            return false;
        }
        numbers.insert(s.number);
        if (s.physical_address < 16 || s.physical_address > 16383) {
            error = who + QStringLiteral(": HDLC address must lie in 16..16383");
            return false;
        }
        // Port 0 lets the system pick a free port per meter: those never share a line.
        const quint32 key = (static_cast<quint32>(p.port) << 16) | s.physical_address;
        if ((p.port != 0 || serial || c.shared_port) && addresses.count({serial ? QString() : p.listen, key}) != 0) {
            error = who + QStringLiteral(": HDLC address %1 is already taken on that line").arg(s.physical_address);
            return false;
        }
        addresses.emplace(serial ? QString() : p.listen, key);
        const bool ciphered = s.security != dlms::SecurityPolicy::None || s.authentication == dlms::Authentication::HighGmac;
        if (ciphered && (!s.keys.block_cipher_key.is_set() || !s.keys.authentication_key.is_set())) {
            error = who + QStringLiteral(": high_gmac and ciphering need a --key-file with block_cipher_key and authentication_key");
            return false;
        }
        if (s.authentication != dlms::Authentication::None && s.secret.empty()) {
            error = who + QStringLiteral(": empty password");
            return false;
        }
        if (s.authentication == dlms::Authentication::High && s.secret.size() > 16) {
            error = who + QStringLiteral(": a high-level secret holds at most 16 bytes (AES-128 key)");
            return false;
        }
        if (s.authentication == dlms::Authentication::Low && s.secret.size() > 64) {
            error = who + QStringLiteral(": a low-level password holds at most 64 bytes");
            return false;
        }
        plans.push_back(std::move(p));
    }
    out = std::move(plans);
    return true;
}

}  // namespace sim
