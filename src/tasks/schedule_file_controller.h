#pragma once
// The tasks set by remote command, kept in "meters_tasks.xml" in the working directory.
#include "task_records.h"

#include <QObject>
#include <QString>

#include <vector>

class ScheduleFileController : public QObject {
    Q_OBJECT
public:
    // Starts empty; the file is only read on request.
    explicit ScheduleFileController(QObject* parent = nullptr);

    // Clears the list and reads the file into it; false (list empty) when the file cannot be
    // opened or is not well-formed XML.
    bool load_meter_tasks_from_file();
    std::vector<MeterExchangeTask> get_meter_exchange_tasks() const;
    // Replaces `file_name` in one step; on failure the old file stays and a warning is logged.
    bool save_tasks_to_file(const std::vector<MeterExchangeTask>& tasks, const QString& file_name);

public slots:
    // Saves, takes the tasks as the list and announces the change, the last two even when saving
    // failed. Returns whether the file was written.
    bool save_meter_tasks_to_file(const std::vector<MeterExchangeTask>& tasks_to_file);

signals:
    void meter_tasks_changed();

private:
    std::vector<MeterExchangeTask> tasks_;
};
