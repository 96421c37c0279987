#include "uplink_text.h"

#include "varnok5_decoder.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace {
// JSON numbers are doubles; only whole numbers a 32-bit field can carry are taken.
std::optional<int64_t> whole_number(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 4294967295.0)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

bool read_hex(const std::string& text, dlms::Bytes& out, std::string& error)
{
    if (!dlms::from_hex(text, out)) {
        error = "payload is not an even number of hex digits";
        return false;
    }
    if (out.empty()) {
        error = "empty payload";
        return false;
    }
    if (out.size() > kMaxPayloadBytes) {
        error = "payload longer than " + std::to_string(kMaxPayloadBytes) + " bytes";
        return false;
    }
    return true;
}
} // namespace

bool read_uplink_or_hex(const std::string& text, UplinkInput& out, std::string& error)
{
    out = UplinkInput{};
    if (text.size() > kMaxInputChars) {
        error = "input longer than " + std::to_string(kMaxInputChars) + " characters";
        return false;
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{')
        return read_hex(text, out.payload, error);

    QJsonParseError parse_error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size())), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        error = "not a JSON object: " + parse_error.errorString().toStdString();
        return false;
    }
    const QJsonObject object = document.object();
    const QJsonValue payload = object.value(QLatin1String("payload"));
    if (!payload.isString()) {
        error = "no \"payload\" text in the uplink";
        return false;
    }
    out.from_json = true;
    out.modem_id = whole_number(object, "modem_id");
    out.bs_tz = whole_number(object, "bs_tz");
    out.time_detected = whole_number(object, "time_detected");
    const QJsonValue protocol = object.value(QLatin1String("protocol"));
    if (protocol.isString())
        out.protocol = protocol.toString().left(64).toStdString();
    return read_hex(payload.toString().toStdString(), out.payload, error);
}

bool describe_uplink(const UplinkInput& input, std::string& text)
{
    text.clear();
    if (input.from_json) {
        if (input.modem_id)
            text += "modem_id: " + std::to_string(*input.modem_id) + "\n";
        if (!input.protocol.empty())
            text += "protocol: " + input.protocol + "\n";
        if (input.bs_tz)
            text += "bs_tz: " + std::to_string(*input.bs_tz) + "\n";
        if (input.time_detected)
            text += "time_detected: " + std::to_string(*input.time_detected) + "\n";
    }
    text += "payload: " + dlms::to_hex(input.payload, false) + "\n";
    DecodedVarnok5 decoded;
    const DecodeStatus status = decode_varnok5(input.payload, decoded);
    if (status != DecodeStatus::Ok) {
        text += std::string("error: ") + decode_status_text(status) + "\n";
        return false;
    }
    const int64_t bs_tz = input.bs_tz.value_or(0);
    text += describe_varnok5(decoded, input.bs_tz ? &bs_tz : nullptr);
    return true;
}
