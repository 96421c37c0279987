#include "clock_guard_settings.h"

#include <QSettings>

#include <easylogging++.h>

namespace {
// A whole number within [low, high] from the group, or `fallback` with a WARNING.
qint64 whole_value(QSettings& ini, const char* key, qint64 fallback, qint64 low, qint64 high)
{
    const QString name = QString::fromLatin1(key);
    if (!ini.contains(name))
        return fallback;
    bool ok = false;
    const qint64 n = ini.value(name).toString().trimmed().toLongLong(&ok);
    if (ok && n >= low && n <= high)
        return n;
    CLOG(WARNING, "default") << "Unusable [clock]" << key << ini.value(name).toString().toStdString() << "(" << low
                             << "to" << high << "); using" << fallback;
    return fallback;
}
} // namespace

ClockGuardSettings ClockGuardSettings::read(const QString& ini_path)
{
    ClockGuardSettings s;
    QSettings ini(ini_path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("clock"));
    if (ini.contains(QStringLiteral("require_sync"))) {
        const QString text = ini.value(QStringLiteral("require_sync")).toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            s.require_sync = true;
        else if (text == QLatin1String("false") || text == QLatin1String("0"))
            s.require_sync = false;
        else
            CLOG(WARNING, "default") << "Unusable [clock] require_sync" << text.toStdString() << "; using true";
    }
    s.window_h = static_cast<int>(whole_value(ini, "window_h", s.window_h, 1, 24 * 31));
    s.rules.min_meters = static_cast<int>(whole_value(ini, "min_meters", s.rules.min_meters, 0, 100000));
    // Above the five seconds a meter may be off uncorrected, below a year.
    s.rules.suspect_ms = 1000 * whole_value(ini, "suspect_s", s.rules.suspect_ms / 1000, 6, 366LL * 86400);
    s.rules.spread_ms = 1000 * whole_value(ini, "spread_s", s.rules.spread_ms / 1000, 1, 86400);
    return s;
}
