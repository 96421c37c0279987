#include "settings_check.h"

#include "retry_settings.h"

#include <QFileInfo>
#include <QSet>
#include <QSettings>

#include <vector>

namespace {
// Every key some part of the service reads. Keys of earlier versions that are still accepted
// (read_positions/file, save_interval_s, outbox/file) are here too: an old file is not wrong.
const QSet<QString>& known_keys()
{
    static const QSet<QString> keys = {
        QStringLiteral("rs485_params/rs485_port"),
        QStringLiteral("uspd_params/uspd_time_zone_sec"),
        QStringLiteral("uspd_params/wait_meter_timeout"),
        QStringLiteral("uspd_params/max_sessions"),
        QStringLiteral("rabbit_settings/conn_path"),
        QStringLiteral("rabbit_settings/exchange_name"),
        QStringLiteral("rabbit_settings/queue_name"),
        QStringLiteral("rabbit_settings/routing_key"),
        QStringLiteral("rabbit_settings/part_routing_key_for_send_varnok5"),
        QStringLiteral("rabbit_settings/vhost"),
        QStringLiteral("rabbit_settings/command_users"),
        QStringLiteral("rabbit_settings/queue_type"),
        QStringLiteral("read_positions/enabled"),
        QStringLiteral("read_positions/file"),
        QStringLiteral("read_positions/max_rows_per_poll"),
        QStringLiteral("read_positions/first_read_max_back_h"),
        QStringLiteral("read_positions/save_interval_s"),
        QStringLiteral("outbox/enabled"),
        QStringLiteral("outbox/file"),
        QStringLiteral("outbox/max_messages"),
        QStringLiteral("outbox/max_bytes"),
        QStringLiteral("metrics/listen"),
        QStringLiteral("clock/require_sync"),
        QStringLiteral("clock/window_h"),
        QStringLiteral("clock/min_meters"),
        QStringLiteral("clock/suspect_s"),
        QStringLiteral("clock/spread_s"),
        QStringLiteral("uspd_params/system_title"),
        QStringLiteral("inbound/listen"),
        QStringLiteral("inbound/framing"),
        QStringLiteral("retries/hourly_pauses_min"),
        QStringLiteral("retries/daily_pauses_min"),
        QStringLiteral("retries/monthly_pauses_min"),
        QStringLiteral("inbound/identify_timeout_s"),
        QStringLiteral("inbound/max_unidentified"),
    };
    return keys;
}

QString shown(const QString& key)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? key : QLatin1Char('[') + key.left(slash) + QStringLiteral("] ") + key.mid(slash + 1);
}

// The two numbers the service holds in 16 bits: a value that does not fit is cut, not refused.
void check_u16(const QSettings& ini, const QString& key, uint min, const QString& meaning, QStringList& problems)
{
    if (!ini.contains(key))
        return;
    const QString text = ini.value(key).toString().trimmed();
    bool ok = false;
    const uint n = text.toUInt(&ok);
    if (!ok || n < min || n > 0xFFFFu)
        problems << QStringLiteral("%1: \"%2\" is not %3 (%4 to 65535)").arg(shown(key), text, meaning).arg(min);
}

void check_not_empty(const QSettings& ini, const QString& key, QStringList& problems)
{
    if (ini.value(key).toStringList().join(QLatin1Char(',')).trimmed().isEmpty())
        problems << QStringLiteral("%1 is missing or empty").arg(shown(key));
}

void check_switch(const QSettings& ini, const QString& key, QStringList& problems)
{
    if (!ini.contains(key))
        return;
    const QString text = ini.value(key).toString().trimmed().toLower();
    if (text != QLatin1String("true") && text != QLatin1String("false") && text != QLatin1String("1")
        && text != QLatin1String("0"))
        problems << QStringLiteral("%1: \"%2\" is neither true nor false").arg(shown(key), ini.value(key).toString());
}
void check_pauses(const QSettings& ini, const QString& key, QStringList& problems)
{
    if (!ini.contains(key))
        return;
    std::vector<int> pauses;
    QString error;
    if (!RetrySettings::parse_pauses(ini.value(key).toStringList().join(QLatin1Char(',')), pauses, error))
        problems << QStringLiteral("%1: %2; the default is used").arg(shown(key), error);
}
} // namespace

QStringList settings_file_problems(const QString& path, bool* readable)
{
    if (readable)
        *readable = false;
    QStringList problems;
    const QFileInfo info(path);
    if (!info.exists())
        return {QStringLiteral("missing: the service would write a default one, without the broker password")};
    if (!info.isFile() || !info.isReadable())
        return {QStringLiteral("cannot be read")};
    const QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return {QStringLiteral("not an INI file the service can read: every value would be its default")};
    if (readable)
        *readable = true;

    for (const QString& key : ini.allKeys()) {
        if (!known_keys().contains(key))
            problems << QStringLiteral("%1: unknown key, the service does not read it").arg(shown(key));
    }
    check_u16(ini, QStringLiteral("uspd_params/uspd_time_zone_sec"), 0, QStringLiteral("an offset in seconds"),
              problems);
    check_u16(ini, QStringLiteral("uspd_params/wait_meter_timeout"), 1, QStringLiteral("a time-out in seconds"),
              problems);
    check_not_empty(ini, QStringLiteral("rabbit_settings/conn_path"), problems);
    check_not_empty(ini, QStringLiteral("rabbit_settings/exchange_name"), problems);
    check_not_empty(ini, QStringLiteral("rabbit_settings/queue_name"), problems);
    const QString queue_type = ini.value(QStringLiteral("rabbit_settings/queue_type")).toString().trimmed();
    if (!queue_type.isEmpty() && queue_type.compare(QLatin1String("quorum"), Qt::CaseInsensitive) != 0
        && queue_type.compare(QLatin1String("classic"), Qt::CaseInsensitive) != 0)
        problems << QStringLiteral("[rabbit_settings] queue_type: \"%1\" is neither classic nor quorum; a classic "
                                   "queue is declared")
                        .arg(queue_type);
    check_switch(ini, QStringLiteral("read_positions/enabled"), problems);
    check_switch(ini, QStringLiteral("outbox/enabled"), problems);
    for (const char* key : {"retries/hourly_pauses_min", "retries/daily_pauses_min", "retries/monthly_pauses_min"})
        check_pauses(ini, QString::fromLatin1(key), problems);
    return problems;
}
