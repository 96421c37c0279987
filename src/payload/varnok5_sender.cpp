#include "varnok5_sender.h"

#include "debug_lines.h"
#include "meter_number.h"

#include <easylogging++.h>

Varnok5Sender::Varnok5Sender(QObject* parent, const Clock& clock)
    : QObject(parent)
    , clock_(clock)
{
}

QByteArray Varnok5Sender::build_uplink(const std::string& meter_number, const QByteArray& payload) const
{
    int32_t modem_id = 0;
    if (!meter_number_to_modem_id(meter_number, modem_id))
        return {};
    const QByteArray now = QByteArray::number(clock_.now().toSecsSinceEpoch());
    // Written by hand in the members' key order: every value is a number, a fixed ASCII text or hex
    // digits, so nothing needs escaping, and the consumers' parsers see the exact same text each time.
    QByteArray json;
    json.reserve(440 + payload.size() * 2);
    json += "{\"bs_tz\":";
    json += QByteArray::number(time_zone_);
    json += ",\"dl_mode\":\"CRX\",\"dl_phy\":\"DL_PSK_FASTDL\",\"hw_type\":\"zelkor1_stm\",\"iterator\":0,"
            "\"last_dl_bs\":60000,\"last_dl_bs_aver_busyness\":0,\"last_dl_bs_busyness\":0,"
            "\"last_success_dl_ts\":0,\"modem_id\":";
    json += QByteArray::number(modem_id);
    json += ",\"msg_type\":\"ul_app\",\"payload\":\"";
    json += payload.toHex().toUpper();
    json += "\",\"phy\":\"UL_DBPSK_3200_PROT_D\",\"protocol\":\"varnok5\",\"rssi\":-50,\"snr\":100,"
            "\"station_id\":60000,\"time_detected\":";
    json += now;
    json += ",\"time_saved\":";
    json += now;
    json += '}';
    return json;
}

void Varnok5Sender::send_varnok5(const std::string& meter_number, const QByteArray& payload)
{
    const QByteArray json = build_uplink(meter_number, payload);
    if (json.isEmpty()) {
        // A wrong modem number would file the readings under another meter: better not send them.
        CLOG(WARNING, "default") << "Meter number does not fit the signed 32-bit modem_id, payload dropped. Meter:"
                                 << meter_number << "payload:" << payload.toHex().toUpper().toStdString();
        return;
    }
    const QString routing_key = routing_key_prefix_ + QString::fromStdString(meter_number);
    qCDebug(debug_lines).noquote() << "Sending varnok5 for meter:" << meter_number.c_str() << "vk5 json:" << json;
    emit send_json_to_rabbit(json, routing_key);
}
