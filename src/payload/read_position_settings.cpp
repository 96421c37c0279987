#include "read_position_settings.h"

#include "file_names.h"

#include <QSettings>

#include <easylogging++.h>

namespace {
// A poll reads one meter at a time; this many rows in one answer is already minutes of link time.
constexpr uint32_t kMaxRowsLimit = 10000;
// Beyond an hour the positions of a whole polling round could be lost to a crash.
constexpr uint kMaxSaveIntervalS = 3600;
// A year: far beyond any load profile's depth.
constexpr uint kMaxFirstReadBackH = 8784;

// Sets `value` from `key` when the setting is a whole number in 1..max; otherwise keeps it and says so.
template <typename T>
void read_bounded(const QSettings& ini, const QString& key, uint max, const QString& ini_path, T& value)
{
    if (!ini.contains(key))
        return;
    bool ok = false;
    const uint n = ini.value(key).toUInt(&ok);
    if (ok && n > 0 && n <= max)
        value = static_cast<T>(n);
    else
        CLOG(WARNING, "default") << "Read positions. Unusable" << key.toStdString() << "in" << ini_path.toStdString()
                                 << "; using" << value;
}
} // namespace

ReadPositionSettings ReadPositionSettings::disabled()
{
    ReadPositionSettings s;
    s.enabled = false;
    return s;
}

ReadPositionSettings ReadPositionSettings::read(const QString& ini_path)
{
    ReadPositionSettings s;
    QSettings ini(ini_path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("read_positions"));
    s.enabled = ini.value(QStringLiteral("enabled"), s.enabled).toBool();
    read_bounded(ini, QStringLiteral("max_rows_per_poll"), kMaxRowsLimit, ini_path, s.max_rows_per_poll);
    read_bounded(ini, QStringLiteral("save_interval_s"), kMaxSaveIntervalS, ini_path, s.save_interval_s);
    read_bounded(ini, QStringLiteral("first_read_max_back_h"), kMaxFirstReadBackH, ini_path, s.first_read_max_back_h);
    const QString file = ini.value(QStringLiteral("file"), s.file).toString().trimmed();
    // The file lives in the working directory; a name is not allowed to point elsewhere.
    if (is_plain_file_name(file))
        s.file = file;
    else
        CLOG(WARNING, "default") << "Read positions. Unusable file name" << file.toStdString() << "in"
                                 << ini_path.toStdString() << "; using" << s.file.toStdString();
    return s;
}
