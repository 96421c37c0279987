#include "config_check.h"

#include "amqp_url.h"
#include "clock_guard_settings.h"
#include "gray_list_xml.h"
#include "listen_address.h"
#include "meter_tasks_xml.h"
#include "outbox_settings.h"
#include "read_position_settings.h"
#include "settings.h"
#include "settings_check.h"

#include <QDir>
#include <QFile>

#include <easylogging++.h>

#include <vector>

namespace {
// The readers shared with the service report what they replace as WARNING lines; during a check
// those lines are the check's findings, and nothing is written to the console or a log file.
class WarningCollector : public el::LogDispatchCallback {
public:
    static QStringList& lines()
    {
        static QStringList collected;
        return collected;
    }

protected:
    void handle(const el::LogDispatchData* data) override
    {
        const el::LogMessage* message = data->logMessage();
        if (message->level() == el::Level::Warning || message->level() == el::Level::Error)
            lines() << QString::fromStdString(message->message()).simplified();
    }
};

void collect_warnings()
{
    el::Configurations silent;
    silent.setToDefault();
    silent.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    silent.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::getLogger("default");
    el::Loggers::reconfigureAllLoggers(silent);
    el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
    el::Helpers::installLogDispatchCallback<WarningCollector>("config_check");
}

QStringList settings_problems(const QString& path)
{
    bool readable = false;
    QStringList problems = settings_file_problems(path, &readable);
    if (!readable)
        return problems;
    WarningCollector::lines().clear();
    const Setting s = Settings::read(path);
    (void)OutboxSettings::read(path);
    (void)ReadPositionSettings::read(path);
    (void)ClockGuardSettings::read(path);
    problems << WarningCollector::lines();
    std::vector<int> malformed;
    if (!s.conn_path.trimmed().isEmpty())
        (void)parse_amqp_url_list(s.conn_path, malformed);
    for (const int entry : malformed)
        problems << QStringLiteral("[rabbit_settings] conn_path: entry %1 is not an AMQP URL").arg(entry);
    if (!s.metrics_listen.isEmpty() && !metrics::parse_listen_address(s.metrics_listen.toStdString()))
        problems << QStringLiteral("[metrics] listen: \"%1\" is not a numeric address and port; no endpoint")
                        .arg(s.metrics_listen);
    return problems;
}

// A file that is not there is no problem for these two: both are written by commands.
bool read_optional(const QString& path, QByteArray& text, QStringList& problems)
{
    QFile file(path);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        problems << QStringLiteral("cannot be read");
        return false;
    }
    text = file.readAll();
    return true;
}

QStringList gray_list_problems(const QString& path, QString& note)
{
    QStringList problems;
    QByteArray text;
    if (!read_optional(path, text, problems)) {
        if (problems.isEmpty())
            note = QStringLiteral("none: no meter is polled until \"set_gray_list\"");
        return problems;
    }
    GrayList meters;
    if (!parse_gray_list_xml(text, meters, &problems) && problems.isEmpty())
        problems << QStringLiteral("not a gray list the service can read; it polls no meter");
    else if (problems.isEmpty())
        note = QStringLiteral("%1 meters").arg(meters.size());
    return problems;
}

QStringList task_file_problems(const QString& path, QString& note)
{
    QStringList problems;
    QByteArray text;
    if (!read_optional(path, text, problems)) {
        if (problems.isEmpty())
            note = QStringLiteral("none: the standard tasks are polled");
        return problems;
    }
    std::vector<MeterExchangeTask> tasks;
    SkippedTaskElements skipped;
    if (!parse_meter_tasks_xml(text, tasks, &skipped))
        return {QStringLiteral("not well-formed XML; the service uses no task of it")};
    if (skipped.count > 0)
        problems << QStringLiteral("line %1: %2 elements (the first <%3>) belong to no task or script and are "
                                   "skipped")
                        .arg(skipped.first_line)
                        .arg(skipped.count)
                        .arg(skipped.first_tag);
    else
        note = QStringLiteral("%1 tasks").arg(tasks.size());
    return problems;
}
} // namespace

int check_config(const QString& dir, QTextStream& out)
{
    collect_warnings();
    const QDir where(dir);
    int count = 0;
    const auto report = [&](const QString& file, const QStringList& problems, const QString& note) {
        for (const QString& problem : problems)
            out << file << ": " << problem << '\n';
        if (problems.isEmpty())
            out << file << ": ok" << (note.isEmpty() ? QString() : QStringLiteral(" (") + note + QLatin1Char(')'))
                << '\n';
        count += problems.size();
    };
    QString note;
    const QStringList settings = settings_problems(where.filePath(QStringLiteral("settings.ini")));
    report(QStringLiteral("settings.ini"), settings, note);
    const QStringList gray_list = gray_list_problems(where.filePath(QStringLiteral("gray_list.xml")), note);
    report(QStringLiteral("gray_list.xml"), gray_list, note);
    note.clear();
    const QStringList tasks = task_file_problems(where.filePath(QStringLiteral("meters_tasks.xml")), note);
    report(QStringLiteral("meters_tasks.xml"), tasks, note);
    const QString place = QDir::toNativeSeparators(where.absolutePath());
    if (count == 0)
        out << "No problems found in " << place << '\n';
    else
        out << count << (count == 1 ? " problem" : " problems") << " found in " << place << '\n';
    out.flush();
    return count == 0 ? 0 : 1;
}
