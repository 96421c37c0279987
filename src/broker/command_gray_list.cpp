// "get_gray_list", "set_gray_list" and "delete_from_gray_list".
#include "handlers_commander.h"

#include "command_json.h"
#include "serial_parameters.h"

using command_json::read_int;
using command_json::read_std_text;

namespace {
const QString kGrayListMeters = QStringLiteral("gray_list_meters");

GrayListParameters meter_from_json(const QJsonObject& object)
{
    GrayListParameters meter;
    meter.meter_id = static_cast<uint32_t>(read_int(object.value(QStringLiteral("modem_id"))));
    meter.password = read_std_text(object.value(QStringLiteral("password")));
    meter.meter_address = static_cast<uint32_t>(read_int(object.value(QStringLiteral("meter_address"))));
    meter.ip = read_std_text(object.value(QStringLiteral("ip")));
    meter.port = static_cast<uint16_t>(read_int(object.value(QStringLiteral("port"))));
    const auto text = [&](const char* key) {
        const QJsonValue v = object.value(QLatin1String(key));
        return v.isDouble() ? std::to_string(read_int(v)) : read_std_text(v);
    };
    set_serial_fields(meter, text("channel"), text("baud"), text("parity"), text("stop_bits"));
    return meter;
}

QJsonObject meter_to_json(const GrayListParameters& meter)
{
    QJsonObject json{{QStringLiteral("modem_id"), static_cast<int32_t>(meter.meter_id)},
                     {QStringLiteral("password"), QString::fromStdString(meter.password)},
                     {QStringLiteral("meter_address"), static_cast<int32_t>(meter.meter_address)},
                     {QStringLiteral("ip"), QString::fromStdString(meter.ip)},
                     {QStringLiteral("port"), int(meter.port)}};
    if (meter.serial) {
        json.insert(QStringLiteral("channel"), QStringLiteral("rs485"));
        json.insert(QStringLiteral("baud"), static_cast<double>(meter.baud));
        json.insert(QStringLiteral("parity"), QString::fromStdString(meter.parity));
        json.insert(QStringLiteral("stop_bits"), int(meter.stop_bits));
    }
    return json;
}
} // namespace

QJsonArray HandlersCommander::gray_list_to_json_array() const
{
    QJsonArray meters;
    for (const auto& entry : gray_list_.get_gray_list_meters())
        meters.append(meter_to_json(entry.second));
    return meters;
}

void HandlersCommander::set_gray_list(const QJsonObject& data)
{
    for (const QJsonValue& meter : command_json::nested_array(data, kGrayListMeters))
        gray_list_.set_element_gray_list(meter_from_json(meter.toObject()));
    gray_list_.save_to_file();
    emit gray_meters_list_changed();
}

void HandlersCommander::delete_meters_from_gray_list(const QJsonObject& data)
{
    GrayList remaining = gray_list_.get_gray_list_meters();
    bool removed = false;
    for (const QJsonValue& meter : command_json::nested_array(data, kGrayListMeters)) {
        const auto meter_id = static_cast<uint32_t>(read_int(meter));
        if (remaining.erase(meter_id) == 0)
            continue;
        status_store_.remove_meter_with_statuses(meter_id);
        removed = true;
    }
    if (!removed)
        return;
    gray_list_.set_gray_list(remaining);
    emit gray_meters_list_changed();
}
