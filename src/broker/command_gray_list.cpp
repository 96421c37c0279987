// "get_gray_list", "set_gray_list" and "delete_from_gray_list".
#include "handlers_commander.h"

#include "gray_list_json.h"
#include "meter_security_text.h"

#include <easylogging++.h>

#include <QStringList>

namespace {
const QString kInnerData = QStringLiteral("data");
const QString kGrayListMeters = QStringLiteral("gray_list_meters");
// A command of thousands of bad entries still gets a reply and a log line of readable size.
constexpr int kErrorsShown = 20;

// request "data" -> "data" -> "gray_list_meters", which must be an array.
std::optional<QJsonArray> meters_array(const QJsonObject& data, QStringList& errors)
{
    const QJsonValue inner = data.value(kInnerData);
    if (!inner.isObject()) {
        errors.append(QStringLiteral("data.data: missing or not an object"));
        return std::nullopt;
    }
    const QJsonValue array = inner.toObject().value(kGrayListMeters);
    if (!array.isArray()) {
        errors.append(QStringLiteral("data.data.gray_list_meters: missing or not an array"));
        return std::nullopt;
    }
    return array.toArray();
}

QJsonObject refusal(const char* command, const QStringList& errors)
{
    QStringList shown = errors.mid(0, kErrorsShown);
    if (errors.size() > kErrorsShown)
        shown.append(QStringLiteral("and ") + QString::number(errors.size() - kErrorsShown)
                     + QStringLiteral(" more"));
    const QString text = shown.join(QStringLiteral("; "));
    // Nothing of the command is saved: the list in force stays as it was.
    CLOG(WARNING, "default") << command << "refused:" << text.toStdString();
    return QJsonObject{{QStringLiteral("result"), false}, {QStringLiteral("errors"), text}};
}

QJsonObject result_true()
{
    return QJsonObject{{QStringLiteral("result"), true}};
}
} // namespace

QJsonArray HandlersCommander::gray_list_to_json_array() const
{
    QJsonArray meters;
    for (const auto& entry : gray_list_.get_gray_list_meters())
        meters.append(gray_meter_to_json(entry.second));
    return meters;
}

QJsonObject HandlersCommander::set_gray_list(const QJsonObject& data)
{
    QStringList errors;
    QSet<QString> unknown;
    std::optional<std::vector<GrayListParameters>> meters;
    if (const std::optional<QJsonArray> array = meters_array(data, errors))
        meters = gray_meters_from_json(*array, errors, unknown);
    if (!unknown.isEmpty()) {
        QStringList names = unknown.values();
        names.sort();
        CLOG(WARNING, "default") << "set_gray_list: members ignored:"
                                 << names.join(QStringLiteral(", ")).toStdString();
    }
    if (!meters)
        return refusal("set_gray_list", errors);
    // A known meter's keys stay unless the entry names them; then every meter must hold the keys
    // its mechanism and policy need, or nothing is saved.
    const GrayList& stored = gray_list_.get_gray_list_meters();
    for (GrayListParameters& meter : *meters) {
        const auto it = stored.find(meter.meter_id);
        if (it != stored.end()) {
            for (GrayListKey k : {GrayListKey::BlockCipher, GrayListKey::Authentication, GrayListKey::Master}) {
                if (!key_of(meter, k).is_set())
                    key_of(meter, k) = key_of(it->second, k);
            }
        }
        const std::string missing = missing_keys(meter);
        if (!missing.empty())
            errors.append(QStringLiteral("modem_id ") + QString::number(meter.meter_id) + QStringLiteral(": ")
                          + QString::fromLatin1(auth_text(meter.auth)) + QStringLiteral(" with security ")
                          + QString::fromLatin1(ciphering_text(meter.security)) + QStringLiteral(" needs ")
                          + QString::fromStdString(missing));
    }
    if (!errors.isEmpty())
        return refusal("set_gray_list", errors);
    for (const GrayListParameters& meter : *meters)
        gray_list_.set_element_gray_list(meter);
    gray_list_.save_to_file();
    emit gray_meters_list_changed();
    return result_true();
}

QJsonObject HandlersCommander::delete_meters_from_gray_list(const QJsonObject& data)
{
    QStringList errors;
    std::optional<std::vector<uint32_t>> ids;
    if (const std::optional<QJsonArray> array = meters_array(data, errors))
        ids = meter_numbers_from_json(*array, errors);
    if (!ids)
        return refusal("delete_from_gray_list", errors);
    GrayList remaining = gray_list_.get_gray_list_meters();
    bool removed = false;
    for (const uint32_t meter_id : *ids) {
        if (remaining.erase(meter_id) == 0)
            continue;
        status_store_.remove_meter_with_statuses(meter_id);
        removed = true;
    }
    if (removed) {
        gray_list_.set_gray_list(remaining);
        emit gray_meters_list_changed();
    }
    return result_true();
}
