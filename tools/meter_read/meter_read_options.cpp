#include "meter_read_options.h"

#include "meter_security_text.h"
#include "settings.h"
#include "uspd_helper.h"

#include "dlms/key_file.h"
#include "dlms/obis.h"

#include <QDateTime>
#include <QFile>

namespace {

constexpr char kDateTimeFormat[] = "dd.MM.yyyy hh:mm:ss";
constexpr uint8_t kDateTimeType = 25;
constexpr int32_t kNoAuthentication = 1;

bool to_uint(const QString& text, uint32_t max, uint32_t& out)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    if (!ok || v > max)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parse_object(const QString& text, ObjectToRead& out)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    uint32_t class_id = 0, attribute = 0;
    dlms::Obis obis;
    if (parts.size() != 3 || !to_uint(parts[0], 0xFFFF, class_id) || class_id == 0 ||
        !dlms::Obis::parse(parts[1].toStdString(), obis) || !to_uint(parts[2], 127, attribute) || attribute == 0)
        return false;
    out = ObjectToRead{static_cast<uint16_t>(class_id), obis.to_string(), static_cast<int>(attribute), text};
    return true;
}

bool parse_date_time(const QString& text, TypedValue& out)
{
    const QDateTime dt = QDateTime::fromString(text, QString::fromLatin1(kDateTimeFormat));
    if (!dt.isValid())
        return false;
    out = TypedValue{kDateTimeType, dt};
    return true;
}

bool read_password_file(const QString& path, std::string& out, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return false;
    }
    // The first line; its line end is not part of the password.
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        error = QStringLiteral("the password file %1 is empty").arg(path);
        return false;
    }
    out = line.toStdString();
    return true;
}

}  // namespace

// Lines block_cipher_key=<32 hex>, authentication_key=<32 hex> (master_key= is allowed and unused).
// Errors name the line, never its value.
bool read_key_file(const QString& path, ReadOptions& o, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString());
        return false;
    }
    dlms::KeyFileKeys keys;
    std::string why;
    if (!dlms::parse_key_file(file.readAll().toStdString(), keys, why)) {
        error = QStringLiteral("key file %1, %2").arg(path, QString::fromStdString(why));
        return false;
    }
    o.block_cipher_key = keys.block_cipher_key;
    o.authentication_key = keys.authentication_key;
    return true;
}

QString read_usage()
{
    return QStringLiteral(
        "usage: meter_read (--host HOST [--port PORT] [--wrapper [--server-wport N]] | --serial DEVICE [--baud N]\n"
        "                  [--parity none|even|odd|space|mark] [--stop-bits 1|1.5|2])\n"
        "                  (--address N | --meter NUMBER; not with --wrapper) [--auth none|low|high|high_gmac]\n"
        "                  [--password-file FILE] [--security none|authenticated|encrypted|authenticated_encrypted]\n"
        "                  [--key-file FILE] [--system-title 16HEX] [--counter-db FILE]\n"
        "                  [--timeout SECONDS] [--entries FROM:COUNT]\n"
        "                  [--range \"dd.MM.yyyy hh:mm:ss\" \"dd.MM.yyyy hh:mm:ss\"] [--trace] CLASS:OBIS:ATTR...\n"
        "The password is read from the first line of --password-file, or from METER_PASSWORD.\n"
        "Keys are read from --key-file (lines block_cipher_key=<32 hex>, authentication_key=<32 hex>);\n"
        "invocation counters are reserved in --counter-db (default meter_read_counters.db).\n"
        "Exit status 0 when every object was read; a one-line error for each failure otherwise.");
}

bool parse_read_options(const QStringList& arguments, const QProcessEnvironment& environment, ReadOptions& out,
                        QString& error)
{
    ReadOptions o;
    QString password_file, auth = QStringLiteral("high"), security = QStringLiteral("none"), key_file;
    QString system_title = QString::fromLatin1(kDefaultSystemTitle);
    bool address_given = false;
    auto fail = [&error](const QString& message) {
        error = message;
        return false;
    };
    for (int i = 0; i < arguments.size(); ++i) {
        QString arg = arguments[i];
        QString inline_value;
        bool has_inline = false;
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            inline_value = arg.mid(arg.indexOf(QLatin1Char('=')) + 1);
            arg = arg.left(arg.indexOf(QLatin1Char('=')));
            has_inline = true;
        }
        auto value = [&](QString& v) {
            if (has_inline) {
                v = inline_value;
                return true;
            }
            if (i + 1 >= arguments.size()) {
                error = arg + QStringLiteral(" needs a value");
                return false;
            }
            v = arguments[++i];
            return true;
        };
        QString v;
        uint32_t n = 0;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            o.help = true;
        } else if (arg == QLatin1String("--trace")) {
            o.trace = true;
        } else if (arg == QLatin1String("--password") || arg == QLatin1String("--pass") || arg == QLatin1String("-P")) {
            return fail(QStringLiteral("the password is not taken from the command line: "
                                       "use --password-file FILE or METER_PASSWORD"));
        } else if (arg == QLatin1String("--host")) {
            if (!value(o.host))
                return false;
        } else if (arg == QLatin1String("--port")) {
            if (!value(v))
                return false;
            if (!to_uint(v, 0xFFFF, n) || n == 0)
                return fail(QStringLiteral("--port needs a TCP port 1..65535"));
            o.port = static_cast<uint16_t>(n);
        } else if (arg == QLatin1String("--wrapper")) {
            o.wrapper = true;
        } else if (arg == QLatin1String("--server-wport")) {
            if (!value(v))
                return false;
            if (!to_uint(v, 0xFFFF, n) || n == 0)
                return fail(QStringLiteral("--server-wport needs a wPort 1..65535"));
            o.server_wport = static_cast<uint16_t>(n);
        } else if (arg == QLatin1String("--serial")) {
            if (!value(o.serial))
                return false;
        } else if (arg == QLatin1String("--baud")) {
            if (!value(v))
                return false;
            if (!to_uint(v, 4000000, n) || n == 0)
                return fail(QStringLiteral("--baud needs a baud rate"));
            o.baud = n;
        } else if (arg == QLatin1String("--parity")) {
            if (!value(v))
                return false;
            const QStringList names{"none", "", "even", "odd", "space", "mark"};
            const int code = names.indexOf(v.toLower());
            if (code < 0 || v.isEmpty())
                return fail(QStringLiteral("--parity is one of none, even, odd, space, mark"));
            o.parity = static_cast<uint16_t>(code);
        } else if (arg == QLatin1String("--stop-bits")) {
            if (!value(v))
                return false;
            if (v == QLatin1String("1"))
                o.stop_bits = 1;
            else if (v == QLatin1String("2"))
                o.stop_bits = 2;
            else if (v == QLatin1String("1.5"))
                o.stop_bits = 3;
            else
                return fail(QStringLiteral("--stop-bits is 1, 1.5 or 2"));
        } else if (arg == QLatin1String("--address")) {
            if (!value(v))
                return false;
            if (!to_uint(v, 0x3FFF, n) || n == 0)
                return fail(QStringLiteral("--address needs an HDLC physical address 1..16383"));
            o.address = static_cast<int32_t>(n);
            address_given = true;
        } else if (arg == QLatin1String("--meter")) {
            if (!value(v))
                return false;
            if (!to_uint(v, 0xFFFFFFFFu, n))
                return fail(QStringLiteral("--meter needs a meter number"));
            o.address = USPD_Helper::calculate_address(n);
            address_given = true;
        } else if (arg == QLatin1String("--auth")) {
            if (!value(auth))
                return false;
        } else if (arg == QLatin1String("--password-file")) {
            if (!value(password_file))
                return false;
        } else if (arg == QLatin1String("--security")) {
            if (!value(security))
                return false;
        } else if (arg == QLatin1String("--key-file")) {
            if (!value(key_file))
                return false;
        } else if (arg == QLatin1String("--system-title")) {
            if (!value(system_title))
                return false;
        } else if (arg == QLatin1String("--counter-db")) {
            if (!value(o.counter_db))
                return false;
        } else if (arg == QLatin1String("--timeout")) {
            if (!value(v))
                return false;
            if (!to_uint(v, 3600, n) || n == 0)
                return fail(QStringLiteral("--timeout needs seconds 1..3600"));
            o.timeout_sec = static_cast<uint16_t>(n);
        } else if (arg == QLatin1String("--entries")) {
            if (!value(v))
                return false;
            const QStringList parts = v.split(QLatin1Char(':'));
            uint32_t from = 0, count = 0;
            if (parts.size() != 2 || !to_uint(parts[0], 0xFFFFFFFFu, from) || from == 0 ||
                !to_uint(parts[1], 0xFFFFFFFFu, count))
                return fail(QStringLiteral("--entries needs FROM:COUNT (FROM from 1, COUNT 0 for all)"));
            o.entries = Entry_Descriptor{from, count, 0, 0};
        } else if (arg == QLatin1String("--range")) {
            Range_Descriptor range;
            if (has_inline || i + 2 >= arguments.size() || !parse_date_time(arguments[i + 1], range.from_value) ||
                !parse_date_time(arguments[i + 2], range.to_value))
                return fail(QStringLiteral("--range needs two date-times \"dd.MM.yyyy hh:mm:ss\""));
            i += 2;
            o.range = range;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            error = QStringLiteral("unknown option ") + arg;
            return false;
        } else {
            ObjectToRead object;
            if (!parse_object(arg, object)) {
                error = QStringLiteral("not an object CLASS:OBIS:ATTR: ") + arg;
                return false;
            }
            o.objects.push_back(object);
        }
    }
    if (o.help) {
        out = o;
        return true;
    }
    if (o.host.isEmpty() == o.serial.isEmpty())
        return fail(QStringLiteral("give either --host or --serial"));
    if (o.wrapper && !o.serial.isEmpty())
        return fail(QStringLiteral("--wrapper is a TCP framing: not with --serial"));
    // The wrapper addresses the meter by wPort; the HDLC address is not used.
    if (o.wrapper && !address_given) {
        o.address = 1;
        address_given = true;
    }
    if (!address_given)
        return fail(QStringLiteral("give the meter's HDLC address with --address or its number with --meter"));
    if (o.objects.empty())
        return fail(QStringLiteral("name at least one object CLASS:OBIS:ATTR, e.g. 8:0.0.1.0.0.255:2"));
    if (o.entries && o.range)
        return fail(QStringLiteral("--entries and --range exclude each other"));
    if (!ciphering_from_text(security.toStdString(), o.ciphering))
        return fail(QStringLiteral("--security is none, authenticated, encrypted or authenticated_encrypted"));
    if (system_title.size() != 16 || !dlms::from_hex(system_title.toStdString(), o.system_title) ||
        o.system_title.size() != 8)
        return fail(QStringLiteral("--system-title needs 16 hex digits"));
    const bool ciphered = o.ciphering != CipheringPolicy::None || auth == QLatin1String("high_gmac");
    if (ciphered) {
        if (key_file.isEmpty())
            return fail(QStringLiteral("--auth high_gmac and --security need --key-file FILE"));
        if (!read_key_file(key_file, o, error))
            return false;
        if (!o.block_cipher_key.is_set() || !o.authentication_key.is_set())
            return fail(QStringLiteral("the key file needs block_cipher_key and authentication_key"));
    }
    if (auth == QLatin1String("high_gmac")) {
        o.encrypt_type = static_cast<int32_t>(EncryptTypes::HighGmac);
    } else if (auth == QLatin1String("none")) {
        o.encrypt_type = kNoAuthentication;
    } else if (auth == QLatin1String("low") || auth == QLatin1String("high")) {
        o.encrypt_type = static_cast<int32_t>(auth == QLatin1String("low") ? EncryptTypes::LowPassword
                                                                           : EncryptTypes::HighPassword);
        if (!password_file.isEmpty()) {
            if (!read_password_file(password_file, o.password, error))
                return false;
        } else if (environment.contains(QStringLiteral("METER_PASSWORD")) &&
                   !environment.value(QStringLiteral("METER_PASSWORD")).isEmpty()) {
            o.password = environment.value(QStringLiteral("METER_PASSWORD")).toStdString();
        } else {
            error = QStringLiteral("--auth %1 needs a password: --password-file FILE or METER_PASSWORD").arg(auth);
            return false;
        }
    } else {
        return fail(QStringLiteral("--auth is none, low, high or high_gmac"));
    }
    out = o;
    return true;
}
