#include "outbox_settings.h"

#include "file_names.h"

#include <QSettings>

#include <easylogging++.h>

OutboxSettings OutboxSettings::read(const QString& ini_path)
{
    OutboxSettings s;
    QSettings ini(ini_path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("outbox"));
    s.enabled = ini.value(QStringLiteral("enabled"), s.enabled).toBool();
    if (ini.contains(QStringLiteral("max_messages"))) {
        bool ok = false;
        const qulonglong n = ini.value(QStringLiteral("max_messages")).toULongLong(&ok);
        if (ok && n > 0)
            s.max_messages = static_cast<size_t>(n);
        else
            CLOG(WARNING, "default") << "Outbox. Unusable max_messages in" << ini_path.toStdString() << "; using"
                                     << s.max_messages;
    }
    if (ini.contains(QStringLiteral("max_bytes"))) {
        bool ok = false;
        const qlonglong n = ini.value(QStringLiteral("max_bytes")).toLongLong(&ok);
        if (ok && n > 0)
            s.max_bytes = n;
        else
            CLOG(WARNING, "default") << "Outbox. Unusable max_bytes in" << ini_path.toStdString() << "; using"
                                     << s.max_bytes;
    }
    const QString file = ini.value(QStringLiteral("file"), s.file).toString().trimmed();
    // The outbox lives in the working directory; a name is not allowed to point elsewhere.
    if (is_plain_file_name(file))
        s.file = file;
    else
        CLOG(WARNING, "default") << "Outbox. Unusable file name" << file.toStdString() << "in"
                                 << ini_path.toStdString() << "; using" << s.file.toStdString();
    return s;
}
