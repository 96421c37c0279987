#include "common_functions.h"
#include "task_value.h"
#include "uspd_helper.h"

using task_value::Form;

namespace {
// Integers are encoded only when they fit the type: a value is never cut to a narrower width.
dlms::Value integer_value(const QVariant& value, uint8_t type, Form form)
{
    TypedValue checked{type, value};
    if (value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray) {
        // Decimal text, as a variant converts it; anything else has no integer reading.
        const QString text = value.toString();
        bool ok = false;
        checked.val = text.startsWith(QLatin1Char('-')) ? QVariant(text.toLongLong(&ok)) : QVariant(text.toULongLong(&ok));
        if (!ok)
            return {};
    }
    if (!task_value::normalize(checked).isEmpty())
        return {};
    const auto dlms_type = static_cast<dlms::DataType>(type);
    if (form == Form::Signed)
        return dlms::Value::integer(dlms_type, checked.val.toLongLong());
    if (dlms_type == dlms::DataType::UInt64)
        return dlms::Value::uint64(checked.val.toULongLong());
    return dlms::Value::integer(dlms_type, static_cast<int64_t>(checked.val.toULongLong()));
}

dlms::Bytes bytes_of(const QByteArray& raw)
{
    return dlms::Bytes(raw.begin(), raw.end());
}
} // namespace

dlms::Value USPD_Helper::QVariant_to_DLMSVariant(const QVariant& value, uint8_t type)
{
    if (value.isNull() || !value.isValid())
        return {};
    const std::optional<Form> form = task_value::form_of(type);
    if (!form)
        return {};
    switch (*form) {
    case Form::Null:
        return {};
    case Form::Boolean:
        return dlms::Value::boolean(value.toBool());
    case Form::Signed:
    case Form::Unsigned:
        return integer_value(value, type, *form);
    case Form::Float: {
        bool ok = false;
        const double d = value.toDouble(&ok);
        if (!ok)
            return {};
        return type == 23 ? dlms::Value::float32(static_cast<float>(d)) : dlms::Value::float64(d);
    }
    case Form::Bytes: {
        const QByteArray raw = value.toByteArray();
        const int size = task_value::fixed_size(type);
        if (size != 0 && raw.size() != size)
            return {};
        if (type == 10)
            return dlms::Value::visible_string(raw.toStdString());
        if (type == 12)
            return dlms::Value::utf8_string(raw.toStdString());
        if (type == 26)
            return dlms::Value::date(bytes_of(raw));
        if (type == 27)
            return dlms::Value::time(bytes_of(raw));
        return dlms::Value::octet_string(bytes_of(raw));
    }
    case Form::DateTime: {
        // Meters take a date-time as the 12-byte octet string of their clock attribute.
        if (value.userType() == QMetaType::QByteArray) {
            const QByteArray raw = value.toByteArray();
            return raw.size() == 12 ? dlms::Value::octet_string(bytes_of(raw)) : dlms::Value();
        }
        const QByteArray raw = get_byte_array_from_date_time(value.toDateTime(), true);
        return raw.isEmpty() ? dlms::Value() : dlms::Value::octet_string(bytes_of(raw));
    }
    }
    return {};
}
