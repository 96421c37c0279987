#include "handlers_commander.h"

#include "command_json.h"
#include "debug_lines.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QMetaType>

namespace {
const QString kCmdId = QStringLiteral("cmd_id");
const QString kData = QStringLiteral("data");
const QString kMsgType = QStringLiteral("msg_type");
const QString kSender = QStringLiteral("sender");

// A broken message may still carry meter passwords: say what is wrong with it, not what it holds.
void log_malformed(const QByteArray& data, const QString& error_text, int offset)
{
    qCDebug(debug_lines) << "Recieved error data:" << data.size() << "bytes";
    qCDebug(debug_lines) << "Json parse error!" << error_text << "at offset" << offset;
}
} // namespace

HandlersCommander::HandlersCommander(GrayMeterListSettings& gray_list, ScheduleFileController& schedule_file,
                                     const RelayStatusController& relay_statuses,
                                     ExchangeStatusController& status_store, const Settings& settings,
                                     QObject* parent)
    : QObject(parent)
    , gray_list_(gray_list)
    , schedule_file_(schedule_file)
    , relay_statuses_(relay_statuses)
    , status_store_(status_store)
    , settings_(settings)
{
    // Lets meter_timeout_changed cross queued connections and be recorded by signal spies.
    qRegisterMetaType<uint16_t>("uint16_t");
}

QString HandlersCommander::get_version() const
{
    return QStringLiteral("1.0.2") + QStringLiteral(" Build: ") + QStringLiteral("15.03.2024") + QStringLiteral(" ")
        + QStringLiteral("12:17");
}

void HandlersCommander::data_from_rabbit_received(const QByteArray& data)
{
    const int duplicate_at = command_json::find_duplicate_member_name(data);
    if (duplicate_at >= 0) {
        log_malformed(data, QStringLiteral("duplicate member name"), duplicate_at);
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        log_malformed(data, error.errorString(), error.offset);
        return;
    }
    qCDebug(debug_lines) << "HandlersCommander. Message recieved. Mes:"
             << QString::fromUtf8(command_json::without_passwords(document).toJson(QJsonDocument::Indented));

    const QJsonObject request = document.object();
    if (!request.contains(kMsgType))
        return;
    const QString msg_type = request.value(kMsgType).toString();
    const QString sender = request.value(kSender).toString();
    QJsonObject reply{{kCmdId, request.value(kCmdId).toString()}, {kMsgType, QStringLiteral("response")}};

    const std::optional<QJsonObject> result = run_command(msg_type, request.value(kData).toObject());
    if (result) {
        reply.insert(kData, *result);
    } else {
        qCDebug(debug_lines) << "Unknown msg_type:" << msg_type;
        qCDebug(debug_lines) << "Error on handling command" << msg_type << "Error: can't handle this type.";
        if (sender.isEmpty())
            return;
        reply.insert(kMsgType, QStringLiteral("error"));
        reply.insert(kData, QStringLiteral("Can't handle this command:") + msg_type);
    }
    emit send_to_rabbit(QJsonDocument(reply).toJson(QJsonDocument::Compact), sender);
}

std::optional<QJsonObject> HandlersCommander::run_command(const QString& msg_type, const QJsonObject& data)
{
    if (msg_type == QLatin1String("version"))
        return QJsonObject{{QStringLiteral("version"), get_version()}};
    if (msg_type == QLatin1String("get_gray_list"))
        return QJsonObject{{QStringLiteral("gray_list_meters"), gray_list_to_json_array()}};
    if (msg_type == QLatin1String("set_gray_list"))
        return set_gray_list(data);
    if (msg_type == QLatin1String("delete_from_gray_list"))
        return delete_meters_from_gray_list(data);
    if (msg_type == QLatin1String("set_tasks"))
        return set_tasks(data);
    if (msg_type == QLatin1String("get_tasks"))
        return QJsonObject{{QStringLiteral("meter_tasks"), tasks_to_json_array()}};
    if (msg_type == QLatin1String("get_relay_execute_status"))
        return QJsonObject{{QStringLiteral("relay_execute_status"), relay_execute_status_to_json_array()}};
    if (msg_type == QLatin1String("get_meter_timeout"))
        return QJsonObject{{QStringLiteral("meter_timeout"), int(settings_.get_settings().wait_meter_timeout)}};
    if (msg_type == QLatin1String("set_meter_timeout"))
        return set_meter_timeout(data);
    if (msg_type == QLatin1String("get_service_status"))
        return service_status();
    return std::nullopt;
}
