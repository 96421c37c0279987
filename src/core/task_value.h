#pragma once
// Values that tasks carry to meters (a value to write, an action's parameter, a range bound): which
// DLMS type tags they may have, the variant each is held as, and whether a value fits its type.
#include "task_records.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace task_value {

// How a value of one DLMS type tag is held in `TypedValue::val`.
enum class Form {
    Null,      // tag 0: no value
    Boolean,   // bool
    Signed,    // qlonglong: integer-8/16/32/64
    Unsigned,  // qulonglong: unsigned-8/16/32/64, enum
    Float,     // double: float-32/64
    Bytes,     // QByteArray: octet, visible and UTF-8 strings, date (5 bytes), time (4 bytes)
    DateTime   // QDateTime (calendar fields as given, no zone), or QByteArray of the 12 bytes
};

// nullopt for a type tag that a task value cannot have (arrays, structures, bit strings ...).
std::optional<Form> form_of(uint8_t var_type);

// Brings `value.val` to the variant of its type's form, refusing what does not fit the type exactly:
// a fraction or an out-of-range number for an integer, text for a number, a visible string with
// characters outside printable ASCII, a date-time that is no date-time, and so on. Returns an empty
// string when the value fits, otherwise why it does not.
QString normalize(TypedValue& value);

// Byte length a type's encoding needs (12 date-time, 5 date, 4 time); 0 when any length goes.
int fixed_size(uint8_t var_type);

// Printed and parsed form of a date-time value given as calendar fields.
inline const QString kDateTimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");
// Date-time from "dd.MM.yyyy hh:mm:ss" or ISO 8601 "yyyy-MM-ddThh:mm:ss" (a space for the T also
// goes); invalid when it is neither. The fields are kept as written: no zone is applied.
QDateTime parse_date_time(const QString& text);

// True for bytes that are UTF-8 text without control characters, as a gray-list password must be.
bool is_plain_text(const QByteArray& bytes);

// Scripts whose value is a secret: an association's, method 2 (change_HLS_secret) and attribute 7
// (secret) of class 15, and a meter's new keys, method 2 (global_key_transfer) of class 64. Their
// values are never reported or logged.
bool carries_secret(const MeterExchangeScript& script);

} // namespace task_value
