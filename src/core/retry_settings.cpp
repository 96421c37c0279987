#include "retry_settings.h"

#include <QSettings>
#include <QStringList>

#include <easylogging++.h>

namespace {
// A list with commas comes out of the INI reader split: joined back.
QString value_text(const QSettings& ini, const QString& key)
{
    return ini.value(key).toStringList().join(QLatin1Char(',')).trimmed();
}

void read_pauses(const QSettings& ini, const char* key, std::vector<int>& pauses)
{
    const QString name = QStringLiteral("retries/") + QString::fromLatin1(key);
    if (!ini.contains(name))
        return;
    std::vector<int> read;
    QString error;
    if (RetrySettings::parse_pauses(value_text(ini, name), read, error)) {
        pauses = std::move(read);
        return;
    }
    QStringList kept;
    for (int p : pauses)
        kept << QString::number(p);
    CLOG(WARNING, "default") << "Unusable [retries]" << key << value_text(ini, name).left(60).toStdString() << ":"
                             << error.toStdString() << "; using" << kept.join(QLatin1Char(',')).toStdString();
}
} // namespace

const std::vector<int>& RetrySettings::pauses_for(Kind kind) const
{
    switch (kind) {
    case Kind::Hourly:
        return hourly_pauses_min;
    case Kind::Daily:
        return daily_pauses_min;
    case Kind::Monthly:
        break;
    }
    return monthly_pauses_min;
}

bool RetrySettings::parse_pauses(const QString& text, std::vector<int>& pauses, QString& error)
{
    pauses.clear();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("0"))
        return true;
    const QStringList items = trimmed.split(QLatin1Char(','));
    if (items.size() > max_retries) {
        error = QStringLiteral("more than %1 pauses").arg(max_retries);
        return false;
    }
    for (const QString& item : items) {
        bool ok = false;
        const int minutes = item.trimmed().toInt(&ok);
        if (!ok || minutes < 1 || minutes > max_pause_min) {
            error = QStringLiteral("\"%1\" is not a pause of 1 to %2 minutes").arg(item.trimmed()).arg(max_pause_min);
            pauses.clear();
            return false;
        }
        pauses.push_back(minutes);
    }
    return true;
}

RetrySettings RetrySettings::read(const QString& ini_path)
{
    RetrySettings s;
    const QSettings ini(ini_path, QSettings::IniFormat);
    read_pauses(ini, "hourly_pauses_min", s.hourly_pauses_min);
    read_pauses(ini, "daily_pauses_min", s.daily_pauses_min);
    read_pauses(ini, "monthly_pauses_min", s.monthly_pauses_min);
    return s;
}
