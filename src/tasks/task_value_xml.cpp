#include "task_value_xml.h"

#include "task_value.h"

#include <limits>

using task_value::Form;

namespace {
const QString kVarType = QStringLiteral("var_type");
const QString kVal = QStringLiteral("val");
const QString kHex = QStringLiteral("hex");

// Earlier files held every value as its unsigned 32-bit reading: a missing or unparsable number
// reads as 0, and a negative value of a type up to 32 bits was stored as its two's complement.
QVariant signed_from_text(const QString& text, uint8_t var_type)
{
    bool ok = false;
    qlonglong v = text.toLongLong(&ok);
    if (!ok)
        return QVariant(qlonglong(0));
    if (var_type != 20 && v > std::numeric_limits<int32_t>::max() && v <= std::numeric_limits<uint32_t>::max())
        v = static_cast<int32_t>(static_cast<uint32_t>(v));
    return QVariant(v);
}

QVariant unsigned_from_text(const QString& text)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    return QVariant(ok ? v : qulonglong(0));
}

QVariant legacy_u32(const QString& text)
{
    bool ok = false;
    const uint v = text.toUInt(&ok);
    return QVariant(ok ? v : 0u);
}
} // namespace

TypedValue typed_value_from_xml(const QDomElement& e)
{
    TypedValue value;
    bool ok = false;
    value.var_type = static_cast<uint8_t>(e.attribute(kVarType).toUInt(&ok) & 0xFFu);
    if (!ok)
        value.var_type = 0;
    const QString val = e.attribute(kVal);
    if (e.hasAttribute(kHex)) {
        value.val = QByteArray::fromHex(e.attribute(kHex).toLatin1());
        return value;
    }
    const std::optional<Form> form = task_value::form_of(value.var_type);
    switch (form.value_or(Form::Null)) {
    case Form::Boolean:
        value.val = legacy_u32(val).toUInt() != 0;
        break;
    case Form::Signed:
        value.val = signed_from_text(val, value.var_type);
        break;
    case Form::Unsigned:
        value.val = unsigned_from_text(val);
        break;
    case Form::Float: {
        const double d = val.toDouble(&ok);
        value.val = ok ? d : 0.0;
        break;
    }
    case Form::Bytes:
        // An earlier file's number stands for its decimal text, as it was sent.
        value.val = val.toUtf8();
        break;
    case Form::DateTime: {
        const QDateTime when = task_value::parse_date_time(val);
        value.val = when.isValid() ? QVariant(when) : legacy_u32(val);
        break;
    }
    case Form::Null:
        value.val = form ? QVariant() : legacy_u32(val);
        break;
    }
    return value;
}

void typed_value_to_xml(QDomElement& e, const TypedValue& value)
{
    e.setAttribute(kVarType, uint(value.var_type));
    const QVariant& v = value.val;
    switch (v.userType()) {
    case QMetaType::QByteArray:
        e.setAttribute(kHex, QString::fromLatin1(v.toByteArray().toHex()));
        return;
    case QMetaType::QDateTime:
        e.setAttribute(kVal, v.toDateTime().toString(task_value::kDateTimeFormat));
        return;
    case QMetaType::Bool:
        e.setAttribute(kVal, v.toBool() ? 1u : 0u);
        return;
    case QMetaType::LongLong:
    case QMetaType::Int:
        e.setAttribute(kVal, v.toLongLong());
        return;
    case QMetaType::ULongLong:
    case QMetaType::UInt:
        e.setAttribute(kVal, v.toULongLong());
        return;
    case QMetaType::Double:
        e.setAttribute(kVal, QString::number(v.toDouble(), 'g', 17));
        return;
    case QMetaType::QString:
        if (task_value::form_of(value.var_type) == Form::Bytes)
            e.setAttribute(kHex, QString::fromLatin1(v.toString().toUtf8().toHex()));
        else
            e.setAttribute(kVal, v.toString());
        return;
    default:
        e.setAttribute(kVal, v.toUInt());
        return;
    }
}
