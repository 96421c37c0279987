#pragma once
// Carries out the JSON commands that arrive on the service's queue and publishes their replies
// under the routing key each request names.
#include "exchange_status_controller.h"
#include "gray_meter_list_settings.h"
#include "relay_status_controller.h"
#include "schedule_file_controller.h"
#include "settings.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class HandlersCommander : public QObject {
    Q_OBJECT
public:
    HandlersCommander(GrayMeterListSettings& gray_list, ScheduleFileController& schedule_file,
                      const RelayStatusController& relay_statuses, ExchangeStatusController& status_store,
                      const Settings& settings, QObject* parent = nullptr);

    QJsonArray gray_list_to_json_array() const;
    // Both take the request's "data" object and reply {"result": true}, or {"result": false,
    // "errors": why} with nothing changed.
    QJsonObject set_gray_list(const QJsonObject& data);
    QJsonObject delete_meters_from_gray_list(const QJsonObject& data);
    QJsonArray relay_execute_status_to_json_array() const;
    QString get_version() const;
    QJsonArray tasks_to_json_array() const;
    // {"result": true}, or {"result": false, "errors": why} with nothing saved.
    QJsonObject set_tasks(const QJsonObject& data);
    // "get_service_status" replies with one member per part, in the order they were added.
    using StatusPart = std::function<QJsonValue()>;
    void add_service_status_part(const QString& name, StatusPart part);
    QJsonObject service_status() const;

public slots:
    void data_from_rabbit_received(const QByteArray& data);

signals:
    void send_to_rabbit(const QByteArray& data, const QString& routing_key);
    void gray_meters_list_changed();
    void meter_timeout_changed(uint16_t meter_timeout);

private:
    // The reply's "data" for a known command; empty for an unknown one.
    std::optional<QJsonObject> run_command(const QString& msg_type, const QJsonObject& data);
    QJsonObject set_meter_timeout(const QJsonObject& data);

    GrayMeterListSettings& gray_list_;
    ScheduleFileController& schedule_file_;
    const RelayStatusController& relay_statuses_;
    ExchangeStatusController& status_store_;
    const Settings& settings_;
    std::vector<std::pair<QString, StatusPart>> status_parts_;
};
