#pragma once
// Lenient readers for command arguments and the password filter of the reception log. A missing
// key or a value of the wrong kind reads as 0 or empty text, so a malformed command still runs.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace command_json {

// A number without fraction in the signed 32-bit range; anything else is 0.
int32_t read_int(const QJsonValue& value);
// A string as it stands; anything else is empty.
QString read_text(const QJsonValue& value);
std::string read_std_text(const QJsonValue& value);
// request "data" -> "data" -> key; a missing level gives an empty array.
QJsonArray nested_array(const QJsonObject& request_data, const QString& key);
// The variant conversion to an unsigned integer: numbers rounded, booleans, decimal strings.
// Empty for anything else, and for numbers too large to round.
std::optional<uint32_t> read_unsigned(const QJsonValue& value);
// Offset of the first member name that its object already holds, or -1. Qt 5's parser leaks the
// first value of a repeated name when it is a non-empty array or object, so such text is refused
// before it reaches the parser.
int find_duplicate_member_name(const QByteArray& text);
// The same document without any member named "password", at any depth.
QJsonDocument without_passwords(const QJsonDocument& document);
// "dd.MM.yyyy hh:mm:ss", or "0" for a time that was never set.
QString date_time_text(const QDateTime& time);

} // namespace command_json
