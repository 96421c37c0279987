#pragma once
// The JSON form of a polling task used by "set_tasks" and "get_tasks". Reading never fails:
// missing keys and wrong types give 0, empty text, invalid times or absent parts.
#include "task_records.h"

#include <QJsonObject>

MeterExchangeTask task_from_json(const QJsonObject& object);
QJsonObject task_to_json(const MeterExchangeTask& task);
