#include "task_json.h"

#include "command_json.h"
#include "common_functions.h"
#include "uspd_helper.h"

#include <QJsonArray>

using command_json::read_int;
using command_json::read_std_text;
using command_json::read_text;

namespace {
const QString kDateFormat = QStringLiteral("dd.MM.yyyy");
const QString kTimeFormat = QStringLiteral("hh:mm");

TypedValue typed_value_from_json(const QJsonObject& object)
{
    TypedValue value;
    value.var_type = static_cast<uint8_t>(read_int(object.value(QStringLiteral("var_type"))));
    value.val = object.value(QStringLiteral("val")).toVariant();
    return value;
}

QJsonObject typed_value_to_json(const TypedValue& value)
{
    return QJsonObject{{QStringLiteral("var_type"), int(value.var_type)},
                       {QStringLiteral("val"), QJsonValue::fromVariant(value.val)}};
}

Capture_Object_Definition capture_object_from_json(const QJsonObject& object)
{
    Capture_Object_Definition capture;
    capture.class_id = static_cast<uint16_t>(read_int(object.value(QStringLiteral("class_id"))));
    capture.obis = read_std_text(object.value(QStringLiteral("obis")));
    capture.attribute_index = static_cast<int8_t>(read_int(object.value(QStringLiteral("attribute_index"))));
    capture.data_index = static_cast<uint16_t>(read_int(object.value(QStringLiteral("data_index"))));
    return capture;
}

QJsonObject capture_object_to_json(const Capture_Object_Definition& capture)
{
    return QJsonObject{{QStringLiteral("class_id"), int(capture.class_id)},
                       {QStringLiteral("obis"), QString::fromStdString(capture.obis)},
                       {QStringLiteral("attribute_index"), int(capture.attribute_index)},
                       {QStringLiteral("data_index"), int(capture.data_index)}};
}

Range_Descriptor range_from_json(const QJsonObject& object)
{
    Range_Descriptor range;
    range.from_value = typed_value_from_json(object.value(QStringLiteral("from_value")).toObject());
    range.to_value = typed_value_from_json(object.value(QStringLiteral("to_value")).toObject());
    for (const QJsonValue& capture : object.value(QStringLiteral("capture_object_definitions")).toArray())
        range.capture_object_definitions.push_back(capture_object_from_json(capture.toObject()));
    return range;
}

QJsonObject range_to_json(const Range_Descriptor& range)
{
    QJsonArray captures;
    for (const Capture_Object_Definition& capture : range.capture_object_definitions)
        captures.append(capture_object_to_json(capture));
    return QJsonObject{{QStringLiteral("from_value"), typed_value_to_json(range.from_value)},
                       {QStringLiteral("to_value"), typed_value_to_json(range.to_value)},
                       {QStringLiteral("capture_object_definitions"), captures}};
}

Entry_Descriptor entry_from_json(const QJsonObject& object)
{
    Entry_Descriptor entry;
    entry.from_entry = static_cast<uint32_t>(read_int(object.value(QStringLiteral("from_entry"))));
    entry.to_entry = static_cast<uint32_t>(read_int(object.value(QStringLiteral("to_entry"))));
    entry.from_selected_value = static_cast<uint16_t>(read_int(object.value(QStringLiteral("from_selected_value"))));
    entry.to_selected_value = static_cast<uint16_t>(read_int(object.value(QStringLiteral("to_selected_value"))));
    return entry;
}

QJsonObject entry_to_json(const Entry_Descriptor& entry)
{
    return QJsonObject{{QStringLiteral("from_entry"), static_cast<int32_t>(entry.from_entry)},
                       {QStringLiteral("to_entry"), static_cast<int32_t>(entry.to_entry)},
                       {QStringLiteral("from_selected_value"), int(entry.from_selected_value)},
                       {QStringLiteral("to_selected_value"), int(entry.to_selected_value)}};
}

// A key that is present counts even when its value is null: the part then holds zeros.
MeterExchangeScript script_from_json(const QJsonObject& object)
{
    MeterExchangeScript script;
    script.service_id = string_service_id_to_cmd(read_text(object.value(QStringLiteral("service_id"))));
    script.class_id = static_cast<uint8_t>(read_int(object.value(QStringLiteral("class_id"))));
    script.index = static_cast<uint8_t>(read_int(object.value(QStringLiteral("index"))));
    script.obis = read_std_text(object.value(QStringLiteral("obis")));
    script.script_id = static_cast<uint32_t>(read_int(object.value(QStringLiteral("script_id"))));
    if (object.contains(QStringLiteral("range_descriptor")))
        script.range_descriptor = range_from_json(object.value(QStringLiteral("range_descriptor")).toObject());
    if (object.contains(QStringLiteral("entry_descriptor")))
        script.entry_descriptor = entry_from_json(object.value(QStringLiteral("entry_descriptor")).toObject());
    if (object.contains(QStringLiteral("value")))
        script.value = typed_value_from_json(object.value(QStringLiteral("value")).toObject());
    return script;
}

QJsonObject script_to_json(const MeterExchangeScript& script)
{
    QJsonObject object{{QStringLiteral("service_id"), service_id_to_string(script.service_id)},
                       {QStringLiteral("class_id"), int(script.class_id)},
                       {QStringLiteral("index"), int(script.index)},
                       {QStringLiteral("obis"), QString::fromStdString(script.obis)},
                       {QStringLiteral("script_id"), static_cast<int32_t>(script.script_id)}};
    if (script.value)
        object.insert(QStringLiteral("value"), typed_value_to_json(*script.value));
    if (script.entry_descriptor)
        object.insert(QStringLiteral("entry_descriptor"), entry_to_json(*script.entry_descriptor));
    if (script.range_descriptor)
        object.insert(QStringLiteral("range_descriptor"), range_to_json(*script.range_descriptor));
    return object;
}

ExecutionTimeDate execution_time_from_json(const QJsonObject& object)
{
    ExecutionTimeDate when;
    when.date = QDate::fromString(read_text(object.value(QStringLiteral("date"))), kDateFormat);
    when.time = QTime::fromString(read_text(object.value(QStringLiteral("time"))), kTimeFormat);
    return when;
}

QJsonObject execution_time_to_json(const ExecutionTimeDate& when)
{
    return QJsonObject{
        {QStringLiteral("date"), when.date.isValid() ? when.date.toString(kDateFormat) : QStringLiteral("0")},
        {QStringLiteral("time"), when.time.toString(kTimeFormat)}};
}
} // namespace

MeterExchangeTask task_from_json(const QJsonObject& object)
{
    MeterExchangeTask task;
    task.task_id = static_cast<uint16_t>(read_int(object.value(QStringLiteral("task_id"))));
    task.execution_type = read_int(object.value(QStringLiteral("execution_type")));
    task.priority = static_cast<uint16_t>(read_int(object.value(QStringLiteral("priority"))));
    for (const QJsonValue& meter_id : object.value(QStringLiteral("meter_ids")).toArray())
        task.meter_ids.push_back(std::to_string(read_int(meter_id)));
    for (const QJsonValue& script : object.value(QStringLiteral("meter_scripts")).toArray())
        task.meter_scripts.push_back(script_from_json(script.toObject()));
    for (const QJsonValue& when : object.value(QStringLiteral("execution_date_times")).toArray())
        task.execution_date_times.push_back(execution_time_from_json(when.toObject()));
    return task;
}

QJsonObject task_to_json(const MeterExchangeTask& task)
{
    QJsonArray meter_ids;
    for (const std::string& meter_id : task.meter_ids)
        meter_ids.append(static_cast<int32_t>(USPD_Helper::string_meter_number_to_uint32(meter_id)));
    QJsonArray scripts;
    for (const MeterExchangeScript& script : task.meter_scripts)
        scripts.append(script_to_json(script));
    QJsonArray times;
    for (const ExecutionTimeDate& when : task.execution_date_times)
        times.append(execution_time_to_json(when));
    return QJsonObject{{QStringLiteral("task_id"), int(task.task_id)},
                       {QStringLiteral("execution_type"), task.execution_type},
                       {QStringLiteral("priority"), int(task.priority)},
                       {QStringLiteral("meter_ids"), meter_ids},
                       {QStringLiteral("meter_scripts"), scripts},
                       {QStringLiteral("execution_date_times"), times}};
}
