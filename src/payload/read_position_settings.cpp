#include "read_position_settings.h"

#include <QFileInfo>
#include <QSettings>

#include <easylogging++.h>

namespace {
// A poll reads one meter at a time; this many rows in one answer is already minutes of link time.
constexpr uint32_t kMaxRowsLimit = 10000;
}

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
    if (ini.contains(QStringLiteral("max_rows_per_poll"))) {
        bool ok = false;
        const uint n = ini.value(QStringLiteral("max_rows_per_poll")).toUInt(&ok);
        if (ok && n > 0 && n <= kMaxRowsLimit)
            s.max_rows_per_poll = n;
        else
            CLOG(WARNING, "default") << "Read positions. Unusable max_rows_per_poll in" << ini_path.toStdString()
                                     << "; using" << s.max_rows_per_poll;
    }
    const QString file = ini.value(QStringLiteral("file"), s.file).toString().trimmed();
    // The file lives in the working directory; a name is not allowed to point elsewhere.
    if (!file.isEmpty() && QFileInfo(file).fileName() == file && file != QLatin1String("..")
        && file != QLatin1String("."))
        s.file = file;
    else
        CLOG(WARNING, "default") << "Read positions. Unusable file name" << file.toStdString() << "in"
                                 << ini_path.toStdString() << "; using" << s.file.toStdString();
    return s;
}
