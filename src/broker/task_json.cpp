#include "task_json.h"

#include "command_json.h"
#include "common_functions.h"
#include "uspd_helper.h"

#include "key_transfer.h"
#include "task_value.h"

#include <QJsonArray>

#include <algorithm>
#include <cctype>

using command_json::read_int;
using command_json::read_std_text;
using command_json::read_text;

namespace {
const QString kDateFormat = QStringLiteral("dd.MM.yyyy");
const QString kTimeFormat = QStringLiteral("hh:mm");
constexpr uint8_t kOctetStringTag = 9;
constexpr uint8_t kDateTimeTag = 25;

const QString kVal = QStringLiteral("val");
const QString kHex = QStringLiteral("hex");
const QString kHidden = QStringLiteral("hidden");
// Integers a JSON number holds exactly; larger ones are written as decimal text.
constexpr qulonglong kExactInJson = 9007199254740992ull;

// Where a value sits, for the reason of a refusal: "task 3, script 7 (0.0.40.0.3.255)".
struct ValuePlace {
    const QString& task;
    const MeterExchangeScript& script;
    const char* part;

    QString text() const
    {
        return QStringLiteral("%1, script %2 (%3) %4").arg(task).arg(script.script_id).arg(QString::fromStdString(script.obis), QLatin1String(part));
    }
};

TypedValue typed_value_from_json(const QJsonObject& object, const ValuePlace& place, QStringList& errors)
{
    TypedValue value;
    const QJsonValue var_type = object.value(QStringLiteral("var_type"));
    const int32_t tag = read_int(var_type);
    if (!var_type.isDouble() || tag < 0 || tag > 255) {
        errors.append(place.text() + QStringLiteral(": var_type is not a type tag"));
        return value;
    }
    value.var_type = static_cast<uint8_t>(tag);
    if (object.contains(kHex)) {
        const QJsonValue hex = object.value(kHex);
        const QByteArray digits = hex.toString().toLatin1();
        const bool well_formed = hex.isString() && digits.size() % 2 == 0
                                 && std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        if (!well_formed || object.contains(kVal)) {
            errors.append(place.text() + (object.contains(kVal) ? QStringLiteral(": give either \"val\" or \"hex\", not both")
                                                                 : QStringLiteral(": \"hex\" is not an even number of hex digits")));
            return value;
        }
        value.val = QByteArray::fromHex(digits);
        const std::optional<task_value::Form> form = task_value::form_of(value.var_type);
        if (form != task_value::Form::Bytes && form != task_value::Form::DateTime) {
            errors.append(place.text() + QStringLiteral(": \"hex\" is for octet strings, strings, dates and times"));
            return value;
        }
    } else {
        value.val = object.value(kVal).toVariant();
    }
    const QString why = task_value::normalize(value);
    if (!why.isEmpty())
        errors.append(place.text() + QStringLiteral(": ") + why);
    return value;
}

QJsonValue integer_to_json(const QVariant& v)
{
    if (v.userType() == QMetaType::ULongLong) {
        const qulonglong u = v.toULongLong();
        return u < kExactInJson ? QJsonValue(static_cast<double>(u)) : QJsonValue(QString::number(u));
    }
    const qlonglong s = v.toLongLong();
    return (s < qlonglong(kExactInJson) && s > -qlonglong(kExactInJson)) ? QJsonValue(static_cast<double>(s))
                                                                          : QJsonValue(QString::number(s));
}

QJsonObject typed_value_to_json(const TypedValue& value, bool secret = false)
{
    QJsonObject object{{QStringLiteral("var_type"), int(value.var_type)}};
    // A secret stays in the meter, the gray list and the task file; replies only say there is one.
    if (secret) {
        object.insert(kHidden, true);
        return object;
    }
    const QVariant& v = value.val;
    switch (v.userType()) {
    case QMetaType::QByteArray: {
        const QByteArray bytes = v.toByteArray();
        // Binary bytes, and dates and times, are hex; readable text is shown as text.
        const bool as_text = task_value::form_of(value.var_type) == task_value::Form::Bytes
                             && task_value::fixed_size(value.var_type) == 0 && task_value::is_plain_text(bytes);
        if (as_text)
            object.insert(kVal, QString::fromUtf8(bytes));
        else
            object.insert(kHex, QString::fromLatin1(bytes.toHex()));
        break;
    }
    case QMetaType::QDateTime:
        object.insert(kVal, v.toDateTime().toString(task_value::kDateTimeFormat));
        break;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        object.insert(kVal, integer_to_json(v));
        break;
    default:
        object.insert(kVal, QJsonValue::fromVariant(v));
        break;
    }
    return object;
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

// Profile rows are selected by their capture time only: other bounds could not be sent.
TypedValue range_bound_from_json(const QJsonObject& object, const ValuePlace& place, QStringList& errors)
{
    const int refused = errors.size();
    TypedValue bound = typed_value_from_json(object, place, errors);
    if (errors.size() == refused && bound.var_type != kDateTimeTag)
        errors.append(place.text() + QStringLiteral(": a range bound is a date-time (var_type 25)"));
    return bound;
}

Range_Descriptor range_from_json(const QJsonObject& object, const ValuePlace& from, const ValuePlace& to,
                                 QStringList& errors)
{
    Range_Descriptor range;
    range.from_value = range_bound_from_json(object.value(QStringLiteral("from_value")).toObject(), from, errors);
    range.to_value = range_bound_from_json(object.value(QStringLiteral("to_value")).toObject(), to, errors);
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

// A key that is present counts even when its value is null: the part then holds zeros, and a
// value of null type.
MeterExchangeScript script_from_json(const QJsonObject& object, const QString& task, QStringList& errors)
{
    MeterExchangeScript script;
    script.service_id = string_service_id_to_cmd(read_text(object.value(QStringLiteral("service_id"))));
    script.class_id = static_cast<uint8_t>(read_int(object.value(QStringLiteral("class_id"))));
    script.index = static_cast<uint8_t>(read_int(object.value(QStringLiteral("index"))));
    script.obis = read_std_text(object.value(QStringLiteral("obis")));
    script.script_id = static_cast<uint32_t>(read_int(object.value(QStringLiteral("script_id"))));
    if (object.contains(QStringLiteral("range_descriptor")))
        script.range_descriptor = range_from_json(object.value(QStringLiteral("range_descriptor")).toObject(),
                                                  ValuePlace{task, script, "from_value"},
                                                  ValuePlace{task, script, "to_value"}, errors);
    if (object.contains(QStringLiteral("entry_descriptor")))
        script.entry_descriptor = entry_from_json(object.value(QStringLiteral("entry_descriptor")).toObject());
    if (object.contains(QStringLiteral("value"))) {
        const QJsonValue value = object.value(QStringLiteral("value"));
        script.value = value.isNull() ? TypedValue{}
                                      : typed_value_from_json(value.toObject(), ValuePlace{task, script, "value"}, errors);
    }
    if (key_transfer::is_key_transfer(script)) {
        key_transfer::NewKeys keys;
        if (!key_transfer::keys_of(script.value, keys))
            errors.append(ValuePlace{task, script, "value"}.text()
                          + QStringLiteral(": new keys are an octet string (var_type 9) of one or two entries, each a "
                                           "key id (00 encryption, 02 authentication) and 16 key bytes"));
    } else if (task_value::carries_secret(script)) {
        // The new secret goes into gray_list.xml as text once the meter took it.
        const bool storable = script.value && script.value->var_type == kOctetStringTag
                              && !script.value->val.toByteArray().isEmpty()
                              && task_value::is_plain_text(script.value->val.toByteArray());
        if (!storable)
            errors.append(ValuePlace{task, script, "value"}.text()
                          + QStringLiteral(": a new secret is a non-empty octet string (var_type 9) of text"));
    }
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
        object.insert(QStringLiteral("value"), typed_value_to_json(*script.value, task_value::carries_secret(script)));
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

MeterExchangeTask task_from_json(const QJsonObject& object, QStringList* errors)
{
    QStringList local_errors;
    QStringList& refusals = errors ? *errors : local_errors;
    MeterExchangeTask task;
    task.task_id = static_cast<uint16_t>(read_int(object.value(QStringLiteral("task_id"))));
    task.execution_type = read_int(object.value(QStringLiteral("execution_type")));
    task.priority = static_cast<uint16_t>(read_int(object.value(QStringLiteral("priority"))));
    const QString name = QStringLiteral("task %1").arg(task.task_id);
    for (const QJsonValue& meter_id : object.value(QStringLiteral("meter_ids")).toArray())
        task.meter_ids.push_back(std::to_string(read_int(meter_id)));
    for (const QJsonValue& script : object.value(QStringLiteral("meter_scripts")).toArray())
        task.meter_scripts.push_back(script_from_json(script.toObject(), name, refusals));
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
