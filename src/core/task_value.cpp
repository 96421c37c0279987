#include "task_value.h"

#include "enums.h"
#include "key_transfer.h"

#include <QDateTime>
#include <QTextCodec>

#include <cmath>
#include <limits>

namespace task_value {
namespace {

constexpr uint8_t kAssociationClass = 15;
constexpr uint8_t kChangeSecretMethod = 2;
constexpr uint8_t kSecretAttribute = 7;
// A JSON number is a double: from 2^53 on, integers no longer have an exact form.
constexpr double kExactDoubleLimit = 9007199254740992.0;

struct IntegerRange {
    qlonglong min;
    qulonglong max;
};

std::optional<IntegerRange> integer_range(uint8_t var_type)
{
    switch (var_type) {
    case 15: return IntegerRange{-128, 127};
    case 16: return IntegerRange{-32768, 32767};
    case 5: return IntegerRange{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case 20: return IntegerRange{std::numeric_limits<qlonglong>::min(), std::numeric_limits<qlonglong>::max()};
    case 17:
    case 22: return IntegerRange{0, 255};
    case 18: return IntegerRange{0, 65535};
    case 6: return IntegerRange{0, std::numeric_limits<uint32_t>::max()};
    case 21: return IntegerRange{0, std::numeric_limits<qulonglong>::max()};
    default: return std::nullopt;
    }
}

QString type_name(uint8_t var_type)
{
    switch (var_type) {
    case 0: return QStringLiteral("null-data");
    case 3: return QStringLiteral("boolean");
    case 5: return QStringLiteral("integer-32");
    case 6: return QStringLiteral("unsigned-32");
    case 9: return QStringLiteral("octet-string");
    case 10: return QStringLiteral("visible-string");
    case 12: return QStringLiteral("utf8-string");
    case 15: return QStringLiteral("integer-8");
    case 16: return QStringLiteral("integer-16");
    case 17: return QStringLiteral("unsigned-8");
    case 18: return QStringLiteral("unsigned-16");
    case 20: return QStringLiteral("integer-64");
    case 21: return QStringLiteral("unsigned-64");
    case 22: return QStringLiteral("enum");
    case 23: return QStringLiteral("float-32");
    case 24: return QStringLiteral("float-64");
    case 25: return QStringLiteral("date-time");
    case 26: return QStringLiteral("date");
    case 27: return QStringLiteral("time");
    default: return QStringLiteral("type %1").arg(var_type);
    }
}

QString does_not_fit(const TypedValue& value, const QString& why)
{
    return QStringLiteral("value does not fit var_type %1 (%2): %3").arg(value.var_type).arg(type_name(value.var_type), why);
}

bool is_null(const QVariant& v)
{
    return !v.isValid() || v.isNull() || v.userType() == QMetaType::Nullptr;
}

bool is_number(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// An integer as a signed and an unsigned reading; false when `v` is no integer at all.
bool integer_of(const QVariant& v, bool text_allowed, bool& negative, qlonglong& s, qulonglong& u, QString& why)
{
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        s = v.toLongLong();
        negative = s < 0;
        u = static_cast<qulonglong>(s);
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        u = v.toULongLong();
        negative = false;
        s = static_cast<qlonglong>(u);
        return true;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || std::trunc(d) != d) {
            why = QStringLiteral("not an integer");
            return false;
        }
        if (std::fabs(d) >= kExactDoubleLimit) {
            why = QStringLiteral("2^53 or more, give it as a decimal string");
            return false;
        }
        negative = d < 0;
        s = static_cast<qlonglong>(d);
        u = negative ? 0 : static_cast<qulonglong>(d);
        return true;
    }
    case QMetaType::QString: {
        if (!text_allowed) {
            why = QStringLiteral("text where a number is expected");
            return false;
        }
        const QString text = v.toString();
        bool ok = false;
        if (text.startsWith(QLatin1Char('-'))) {
            s = text.toLongLong(&ok);
            negative = true;
            u = 0;
        } else if (!text.startsWith(QLatin1Char('+'))) {
            u = text.toULongLong(&ok);
            negative = false;
            s = static_cast<qlonglong>(u);
        }
        if (!ok)
            why = QStringLiteral("text that is no decimal integer");
        return ok;
    }
    default:
        why = QStringLiteral("not a number");
        return false;
    }
}

QString normalize_integer(TypedValue& value, Form form)
{
    const IntegerRange range = *integer_range(value.var_type);
    // Only the 64-bit types need text: a JSON number cannot hold all of their values.
    const bool text_allowed = value.var_type == 20 || value.var_type == 21;
    bool negative = false;
    qlonglong s = 0;
    qulonglong u = 0;
    QString why;
    if (!integer_of(value.val, text_allowed, negative, s, u, why))
        return does_not_fit(value, why);
    const bool in_range = form == Form::Signed
                              ? (negative ? s >= range.min : u <= range.max)
                              : (!negative && u <= range.max);
    if (!in_range)
        return does_not_fit(value, QStringLiteral("out of range"));
    value.val = form == Form::Signed ? QVariant(negative ? s : static_cast<qlonglong>(u)) : QVariant(u);
    return {};
}

QString normalize_bytes(TypedValue& value)
{
    if (value.val.userType() != QMetaType::QString && value.val.userType() != QMetaType::QByteArray)
        return does_not_fit(value, QStringLiteral("neither text nor hex bytes"));
    // Text stands for the bytes of its UTF-8 form.
    const QByteArray bytes = value.val.toByteArray();
    const int size = fixed_size(value.var_type);
    if (size != 0 && bytes.size() != size)
        return does_not_fit(value, QStringLiteral("%1 bytes, %2 needed").arg(bytes.size()).arg(size));
    if (value.var_type == 10) {
        for (const char c : bytes) {
            if (c < 0x20 || c > 0x7E)
                return does_not_fit(value, QStringLiteral("characters outside printable ASCII"));
        }
    }
    if (value.var_type == 12) {
        QTextCodec::ConverterState state;
        QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
        if (state.invalidChars > 0)
            return does_not_fit(value, QStringLiteral("not UTF-8"));
    }
    value.val = bytes;
    return {};
}

QString normalize_date_time(TypedValue& value)
{
    if (value.val.userType() == QMetaType::QByteArray)
        return normalize_bytes(value);
    if (value.val.userType() == QMetaType::QDateTime && value.val.toDateTime().isValid())
        return {};
    if (value.val.userType() == QMetaType::QString) {
        const QDateTime when = parse_date_time(value.val.toString());
        if (when.isValid()) {
            value.val = when;
            return {};
        }
    }
    return does_not_fit(value, QStringLiteral("not \"dd.MM.yyyy hh:mm:ss\", ISO 8601 or 12 hex bytes"));
}

} // namespace

std::optional<Form> form_of(uint8_t var_type)
{
    switch (var_type) {
    case 0: return Form::Null;
    case 3: return Form::Boolean;
    case 5:
    case 15:
    case 16:
    case 20: return Form::Signed;
    case 6:
    case 17:
    case 18:
    case 21:
    case 22: return Form::Unsigned;
    case 23:
    case 24: return Form::Float;
    case 9:
    case 10:
    case 12:
    case 26:
    case 27: return Form::Bytes;
    case 25: return Form::DateTime;
    default: return std::nullopt;
    }
}

int fixed_size(uint8_t var_type)
{
    switch (var_type) {
    case 25: return 12;
    case 26: return 5;
    case 27: return 4;
    default: return 0;
    }
}

QString normalize(TypedValue& value)
{
    const std::optional<Form> form = form_of(value.var_type);
    if (!form)
        return QStringLiteral("var_type %1 cannot be carried by a task").arg(value.var_type);
    if (*form == Form::Null) {
        if (!is_null(value.val))
            return does_not_fit(value, QStringLiteral("a value where none is allowed"));
        value.val = QVariant();
        return {};
    }
    if (is_null(value.val))
        return does_not_fit(value, QStringLiteral("no value"));
    switch (*form) {
    case Form::Boolean:
        if (value.val.userType() == QMetaType::Bool)
            return {};
        if (is_number(value.val) && (value.val.toDouble() == 0.0 || value.val.toDouble() == 1.0)) {
            value.val = value.val.toDouble() != 0.0;
            return {};
        }
        return does_not_fit(value, QStringLiteral("not true, false, 0 or 1"));
    case Form::Signed:
    case Form::Unsigned:
        return normalize_integer(value, *form);
    case Form::Float: {
        if (!is_number(value.val))
            return does_not_fit(value, QStringLiteral("not a number"));
        const double d = value.val.toDouble();
        if (!std::isfinite(d) || (value.var_type == 23 && std::fabs(d) > std::numeric_limits<float>::max()))
            return does_not_fit(value, QStringLiteral("out of range"));
        value.val = d;
        return {};
    }
    case Form::Bytes:
        return normalize_bytes(value);
    case Form::DateTime:
        return normalize_date_time(value);
    case Form::Null:
        break;
    }
    return {};
}

QDateTime parse_date_time(const QString& text)
{
    if (text.size() != 19 || (text.at(10) != QLatin1Char(' ') && text.at(10) != QLatin1Char('T')))
        return {};
    QDate date = QDate::fromString(text.left(10), QStringLiteral("dd.MM.yyyy"));
    if (!date.isValid())
        date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("hh:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return {};
    // UTC as a zone without gaps: a wall-clock time in a daylight-saving gap stays as written.
    return QDateTime(date, time, Qt::UTC);
}

bool is_plain_text(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0)
        return false;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool carries_secret(const MeterExchangeScript& script)
{
    if (key_transfer::is_key_transfer(script))
        return true;
    if (script.class_id != kAssociationClass)
        return false;
    return (script.service_id == DLMS_COMMAND_METHOD && script.index == kChangeSecretMethod)
           || (script.service_id == DLMS_COMMAND_SET && script.index == kSecretAttribute);
}

} // namespace task_value
