#include "log_capture.h"

#include <QFile>
#include <QMutex>

#include <easylogging++.h>

namespace {
QMutex lines_mutex;
QStringList captured_lines;

void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    QMutexLocker lock(&lines_mutex);
    captured_lines.append(message);
}
} // namespace

LogCapture::LogCapture()
{
    {
        QMutexLocker lock(&lines_mutex);
        captured_lines.clear();
    }
    qInstallMessageHandler(capture);
    // As the service sets it up at start.
    el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
    el::Configurations conf;
    conf.setToDefault();
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    conf.set(el::Level::Global, el::ConfigurationType::Filename, dir_.filePath("link.log").toStdString());
    el::Loggers::reconfigureLogger("default", conf);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(nullptr);
    el::Configurations conf;
    conf.setToDefault();
    el::Loggers::reconfigureLogger("default", conf);
}

QStringList LogCapture::debug_lines() const
{
    QMutexLocker lock(&lines_mutex);
    return captured_lines;
}

int LogCapture::count_debug(const QString& line) const
{
    return debug_lines().count(line);
}

QString LogCapture::easylog_text() const
{
    el::Loggers::flushAll();
    QFile file(dir_.filePath("link.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
