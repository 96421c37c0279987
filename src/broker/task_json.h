#pragma once
// The JSON form of a polling task used by "set_tasks" and "get_tasks". Missing keys and wrong
// types of the task's own fields give 0, empty text, invalid times or absent parts; a value that
// does not fit its "var_type" is refused, with the task and script it belongs to.
#include "task_records.h"

#include <QJsonObject>
#include <QStringList>

// Each value that cannot be carried exactly adds one line to `errors`.
MeterExchangeTask task_from_json(const QJsonObject& object, QStringList* errors = nullptr);
// The secret of a password change is reported as {"var_type": 9, "hidden": true}, never shown.
QJsonObject task_to_json(const MeterExchangeTask& task);
