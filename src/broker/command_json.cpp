#include "command_json.h"

#include <QVariant>

#include <cmath>
#include <limits>

namespace command_json {
namespace {
const QString kPassword = QStringLiteral("password");
const QString kValue = QStringLiteral("value");
constexpr double kAssociationClass = 15;
constexpr double kSecuritySetupClass = 64;

QJsonValue strip_passwords(const QJsonValue& value);

// A task script on an association object carries the meter's new secret as its value, one on the
// security setup object its new keys; a ciphered meter's gray-list entry carries its keys.
bool is_secret(const QJsonObject& object, const QString& key)
{
    return key == kPassword || key == QLatin1String("block_cipher_key") || key == QLatin1String("authentication_key")
        || key == QLatin1String("master_key")
        || (key == kValue && (object.value(QStringLiteral("class_id")).toDouble() == kAssociationClass
                              || object.value(QStringLiteral("class_id")).toDouble() == kSecuritySetupClass));
}

QJsonObject strip_passwords(const QJsonObject& object)
{
    QJsonObject result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!is_secret(object, it.key()))
            result.insert(it.key(), strip_passwords(it.value()));
    }
    return result;
}

QJsonArray strip_passwords(const QJsonArray& array)
{
    QJsonArray result;
    for (const QJsonValue& element : array)
        result.append(strip_passwords(element));
    return result;
}

// Recursion depth is bounded by the JSON parser's own nesting limit.
QJsonValue strip_passwords(const QJsonValue& value)
{
    if (value.isObject())
        return strip_passwords(value.toObject());
    if (value.isArray())
        return strip_passwords(value.toArray());
    return value;
}
} // namespace

int32_t read_int(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()))
        return 0;
    if (std::trunc(number) != number)
        return 0;
    return static_cast<int32_t>(number);
}

QString read_text(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

std::string read_std_text(const QJsonValue& value)
{
    return read_text(value).toStdString();
}

QJsonArray nested_array(const QJsonObject& request_data, const QString& key)
{
    return request_data.value(QStringLiteral("data")).toObject().value(key).toArray();
}

std::optional<uint32_t> read_unsigned(const QJsonValue& value)
{
    const QVariant variant = value.toVariant();
    // Rounding a double beyond the 64-bit range is undefined; such a number is no time-out anyway.
    if (variant.type() == QVariant::Double && !(std::fabs(variant.toDouble()) < 9.0e18))
        return std::nullopt;
    bool ok = false;
    const uint converted = variant.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<uint32_t>(converted);
}

QJsonDocument without_passwords(const QJsonDocument& document)
{
    if (document.isObject())
        return QJsonDocument(strip_passwords(document.object()));
    if (document.isArray())
        return QJsonDocument(strip_passwords(document.array()));
    return document;
}

QString date_time_text(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) : QStringLiteral("0");
}

} // namespace command_json
