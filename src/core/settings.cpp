#include "settings.h"

#include <QFile>
#include <QSettings>

#include <string>

#include <easylogging++.h>

namespace {
const QString kFileName = QStringLiteral("settings.ini");

uint16_t read_u16(const QSettings& ini, const QString& key, uint16_t fallback)
{
    // Unsigned conversion: a negative number fails and reads as 0; larger values keep their low 16 bits.
    const QVariant raw = ini.value(key, fallback);
    return static_cast<uint16_t>(raw.toUInt() & 0xFFFFu);
}
// A whole number in min..max, else `fallback` with a warning naming the key, the bounds and the
// value used (`fallback_text`, or the number itself).
int read_range(const QSettings& ini, const QString& key, int min, int max, int fallback,
               const char* fallback_text = nullptr)
{
    if (!ini.contains(key))
        return fallback;
    bool ok = false;
    const int n = ini.value(key).toString().trimmed().toInt(&ok);
    if (ok && n >= min && n <= max)
        return n;
    CLOG(WARNING, "default") << "Unusable" << key.toStdString() << "in" << kFileName.toStdString() << ":"
                             << ini.value(key).toString().left(40).toStdString()
                             << QStringLiteral("(%1 to %2); using").arg(min).arg(max).toStdString()
                             << (fallback_text != nullptr ? std::string(fallback_text) : std::to_string(fallback));
    return fallback;
}

int read_count(const QSettings& ini, const QString& key, int max, int fallback, const char* fallback_text = nullptr)
{
    return read_range(ini, key, 1, max, fallback, fallback_text);
}

void read_inbound(const QSettings& ini, Setting& s)
{
    s.inbound_listen = ini.value(QStringLiteral("inbound/listen"), QString()).toString().trimmed();
    const QString framing = ini.value(QStringLiteral("inbound/framing"), QString()).toString().trimmed();
    s.inbound_wrapper = framing == QLatin1String("wrapper");
    if (!framing.isEmpty() && !s.inbound_wrapper && framing != QLatin1String("hdlc"))
        CLOG(WARNING, "default") << "Unusable inbound/framing in" << kFileName.toStdString() << ":"
                                 << framing.left(40).toStdString() << "(hdlc or wrapper); using hdlc";
    s.inbound_identify_timeout_s =
        read_range(ini, QStringLiteral("inbound/identify_timeout_s"), kInboundIdentifyTimeoutMinS,
                   kInboundIdentifyTimeoutMaxS, kInboundIdentifyTimeoutS);
    s.inbound_max_unidentified = read_range(ini, QStringLiteral("inbound/max_unidentified"), 1,
                                            kInboundMaxUnidentifiedLimit, kInboundMaxUnidentified);
}
} // namespace

Settings::Settings(QObject* parent)
    : QObject(parent)
{
    create_default_settings();
    load_settings();
}

QString Settings::default_conn_path()
{
    const QByteArray whole = qgetenv("SPODES_TO_VARNOK5_CONN_PATH");
    if (!whole.isEmpty())
        return QString::fromUtf8(whole);
    QByteArray host = qgetenv("SPODES_TO_VARNOK5_BROKER_HOST");
    if (host.isEmpty())
        host = "localhost";
    const QByteArray password = qgetenv("SPODES_TO_VARNOK5_BROKER_PASSWORD");
    const QString user_info = password.isEmpty()
        ? QStringLiteral("zizirivoru")
        : QStringLiteral("zizirivoru:") + QString::fromUtf8(password);
    return QStringLiteral("amqp://") + user_info + QLatin1Char('@') + QString::fromUtf8(host) + QStringLiteral("//");
}

void Settings::create_default_settings()
{
    if (QFile::exists(kFileName))
        return;
    {
        QSettings ini(kFileName, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("rs485_params"));
        ini.setValue(QStringLiteral("rs485_port"), QStringLiteral("/dev/ttyUSB0"));
        ini.endGroup();
        ini.beginGroup(QStringLiteral("uspd_params"));
        ini.setValue(QStringLiteral("uspd_time_zone_sec"), 10800);
        ini.setValue(QStringLiteral("wait_meter_timeout"), 1);
        ini.endGroup();
        ini.beginGroup(QStringLiteral("rabbit_settings"));
        ini.setValue(QStringLiteral("conn_path"), default_conn_path());
        ini.setValue(QStringLiteral("exchange_name"), QStringLiteral("kestil.api"));
        ini.setValue(QStringLiteral("queue_name"), QStringLiteral("spodes_to_varnok5_queue"));
        ini.setValue(QStringLiteral("routing_key"), QStringLiteral("spodes_to_varnok5_routing_key"));
        ini.setValue(QStringLiteral("part_routing_key_for_send_varnok5"),
                     QStringLiteral("none.0.ul.zelkor1_stm.varnok5."));
        ini.setValue(QStringLiteral("vhost"), QStringLiteral("/api"));
        ini.endGroup();
        ini.beginGroup(QStringLiteral("read_positions"));
        ini.setValue(QStringLiteral("enabled"), true);
        ini.setValue(QStringLiteral("max_rows_per_poll"), 48);
        ini.endGroup();
        // The switch an operator of a controller without time sync needs to find; the other
        // [clock] keys keep their defaults unless written.
        ini.setValue(QStringLiteral("clock/require_sync"), true);
        ini.sync();
    }
    // The broker URL may carry a password: the file is for the service's user only.
    QFile::setPermissions(kFileName, QFile::ReadOwner | QFile::WriteOwner);
}

void Settings::load_settings()
{
    values_ = read(kFileName);
}

Setting Settings::read(const QString& path)
{
    Setting s;
    QSettings ini(path, QSettings::IniFormat);
    s.rs485_port = ini.value(QStringLiteral("rs485_params/rs485_port"), QString()).toString();
    s.uspd_time_zone_sec = read_u16(ini, QStringLiteral("uspd_params/uspd_time_zone_sec"), 10800);
    s.wait_meter_timeout = read_u16(ini, QStringLiteral("uspd_params/wait_meter_timeout"), 1);
    if (s.wait_meter_timeout == 0)
        s.wait_meter_timeout = 1;
    // Not given (or unusable): sized at start.
    s.max_sessions = read_count(ini, QStringLiteral("uspd_params/max_sessions"), kMaxSessionsLimit,
                                Setting().max_sessions, "the number sized at start");
    const QString title = ini.value(QStringLiteral("uspd_params/system_title"), QString::fromLatin1(kDefaultSystemTitle))
                              .toString()
                              .trimmed();
    s.system_title.clear();
    if (title.size() != 16 || !dlms::from_hex(title.toStdString(), s.system_title) || s.system_title.size() != 8) {
        CLOG(WARNING, "default") << "settings.ini uspd_params/system_title" << title.left(32).toStdString()
                                 << "is not 16 hex digits; using" << kDefaultSystemTitle;
        s.system_title.clear();
        (void)dlms::from_hex(kDefaultSystemTitle, s.system_title);
    }
    ini.beginGroup(QStringLiteral("rabbit_settings"));
    // A cluster's node list has commas, which the INI reader splits into a list: joined back here.
    s.conn_path = ini.value(QStringLiteral("conn_path"), QString()).toStringList().join(QLatin1Char(','));
    s.exchange_name = ini.value(QStringLiteral("exchange_name"), QString()).toString();
    s.queue_name = ini.value(QStringLiteral("queue_name"), QString()).toString();
    s.routing_key =
        ini.value(QStringLiteral("routing_key"), QStringLiteral("spodes_to_varnok5_routing_key")).toString();
    s.part_routing_key_for_send_varnok5 =
        ini.value(QStringLiteral("part_routing_key_for_send_varnok5"), QString()).toString();
    s.vhost = ini.value(QStringLiteral("vhost"), QStringLiteral("/api")).toString();
    // "a,b" reads as a list, "a" as one text: both come out as a list.
    s.command_users.clear();
    for (const QString& user : ini.value(QStringLiteral("command_users")).toStringList()) {
        if (!user.trimmed().isEmpty())
            s.command_users.append(user.trimmed());
    }
    s.quorum_queue =
        ini.value(QStringLiteral("queue_type"), QString()).toString().trimmed().compare(QLatin1String("quorum"), Qt::CaseInsensitive) == 0;
    ini.endGroup();
    s.metrics_listen = ini.value(QStringLiteral("metrics/listen"), QString()).toString().trimmed();
    read_inbound(ini, s);
    return s;
}

Setting Settings::get_settings() const
{
    return values_;
}

void Settings::set_wait_meter_timeout(uint16_t timeout_sec)
{
    values_.wait_meter_timeout = timeout_sec == 0 ? 1 : timeout_sec;
}
