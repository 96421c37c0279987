// "get_relay_execute_status" and "set_meter_timeout".
#include "handlers_commander.h"

#include "command_json.h"

#include <easylogging++.h>

QJsonArray HandlersCommander::relay_execute_status_to_json_array() const
{
    QJsonArray statuses;
    for (const MeterExchangeStatus& status : relay_statuses_.get_relay_statuses()) {
        statuses.append(QJsonObject{
            {QStringLiteral("task_id"), int(status.task_id)},
            {QStringLiteral("meter_id"), QString::fromStdString(status.meter_id)},
            {QStringLiteral("begin_execute_task"), command_json::date_time_text(status.begin_execute_task)},
            {QStringLiteral("end_execute_task"), command_json::date_time_text(status.end_execute_task)},
            {QStringLiteral("status"), static_cast<int>(status.status)},
            {QStringLiteral("attempts_connection_to_meter"), int(status.attempts_connection_to_meter)}});
    }
    return statuses;
}

QJsonObject HandlersCommander::set_meter_timeout(const QJsonObject& data)
{
    const std::optional<uint32_t> timeout = command_json::read_unsigned(data.value(QStringLiteral("meter_timeout")));
    if (!timeout) {
        CLOG(WARNING, "default") << "Failed set meter timeout";
        return QJsonObject{{QStringLiteral("write_result"), false},
                           {QStringLiteral("errors"), QStringLiteral("Failed set meter timeout")}};
    }
    const auto seconds = static_cast<uint16_t>(*timeout & 0xFFFFu);
    CLOG(INFO, "default") << "Meter timeout set to" << seconds << "sec";
    emit meter_timeout_changed(seconds);
    return QJsonObject{{QStringLiteral("write_result"), true}};
}
