#pragma once
// The text form of "meters_tasks.xml": the tasks set by remote command.
#include "task_records.h"

#include <QByteArray>
#include <QString>

#include <vector>

// Elements that need a task, script or range descriptor read before them and had none; the reader
// skips them and says so here.
struct SkippedTaskElements {
    int count = 0;
    QString first_tag;
    int first_line = 0;
};

// Fills `tasks` (cleared first) from the file text; false when the text is not well-formed XML.
[[nodiscard]] bool parse_meter_tasks_xml(const QByteArray& text, std::vector<MeterExchangeTask>& tasks,
                                         SkippedTaskElements* skipped = nullptr);
QByteArray meter_tasks_to_xml(const std::vector<MeterExchangeTask>& tasks);

// Formats of the "time" and "date" attributes.
inline const QString kTaskTimeFormat = QStringLiteral("hh:mm:ss");
inline const QString kTaskDateFormat = QStringLiteral("dd.MM.yyyy");
