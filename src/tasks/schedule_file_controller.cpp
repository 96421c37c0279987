#include "schedule_file_controller.h"

#include "atomic_file.h"
#include "meter_tasks_xml.h"

#include <QFile>

#include <easylogging++.h>

namespace {
const QString kFileName = QStringLiteral("meters_tasks.xml");
} // namespace

ScheduleFileController::ScheduleFileController(QObject* parent)
    : QObject(parent)
{
}

bool ScheduleFileController::load_meter_tasks_from_file()
{
    tasks_.clear();
    QFile file(kFileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    file.close();
    SkippedTaskElements skipped;
    if (!parse_meter_tasks_xml(text, tasks_, &skipped))
        return false;
    // One line per file, however many there are: a broken file must not flood the log.
    if (skipped.count > 0)
        CLOG(WARNING, "default") << "Skipped elements without a task or script in file" << kFileName.toStdString()
                                 << "count:" << skipped.count << "first:" << skipped.first_tag.toStdString()
                                 << "line:" << skipped.first_line;
    return true;
}

std::vector<MeterExchangeTask> ScheduleFileController::get_meter_exchange_tasks() const
{
    return tasks_;
}

bool ScheduleFileController::save_tasks_to_file(const std::vector<MeterExchangeTask>& tasks,
                                                const QString& file_name)
{
    QString error;
    // A password change task holds the meter's new secret: only the service's own user may read it.
    if (!write_file_atomically(file_name, meter_tasks_to_xml(tasks), QFile::ReadOwner | QFile::WriteOwner, &error)) {
        CLOG(WARNING, "default") << "Can't save file" << file_name.toStdString() << "Error:" << error.toStdString();
        return false;
    }
    return true;
}

bool ScheduleFileController::save_meter_tasks_to_file(const std::vector<MeterExchangeTask>& tasks_to_file)
{
    // Copied first: the argument may be this controller's own list.
    std::vector<MeterExchangeTask> tasks = tasks_to_file;
    const bool saved = save_tasks_to_file(tasks, kFileName);
    tasks_ = std::move(tasks);
    emit meter_tasks_changed();
    return saved;
}
