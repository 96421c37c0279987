#include "uspd_helper.h"

#include <QStringList>

#include <cctype>
#include <limits>

OBIS USPD_Helper::OBIS_from_str_OBIS(const QString& text, bool* ok)
{
    OBIS obis;
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 6) {
        if (ok)
            *ok = false;
        return obis;
    }
    uint8_t* groups[6] = {&obis.a, &obis.b, &obis.c, &obis.d, &obis.e, &obis.f};
    if (ok)
        *ok = true;
    for (int i = 0; i < 6; ++i) {
        bool part_ok = false;
        const uint value = parts[i].toUInt(&part_ok);
        if (!part_ok && ok) {
            *ok = false;
            return obis; // this group and every later one stay 0
        }
        *groups[i] = part_ok ? static_cast<uint8_t>(value & 0xFF) : 0;
    }
    return obis;
}

int32_t USPD_Helper::calculate_address(uint32_t meter_number)
{
    return static_cast<int32_t>(meter_number % 16365u) + 16;
}

uint32_t USPD_Helper::string_meter_number_to_uint32(const std::string& text, bool* ok)
{
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const size_t first_digit = pos;
    int64_t value = 0;
    bool in_range = true;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos] - '0');
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) {
            in_range = false;
            break;
        }
        ++pos;
    }
    if (negative)
        value = -value;
    if (pos == first_digit || !in_range || value > std::numeric_limits<int32_t>::max()) {
        if (ok)
            *ok = false;
        return 0;
    }
    if (ok)
        *ok = true;
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

uint32_t USPD_Helper::string_meter_number_to_uint32(const QString& text, bool* ok)
{
    return string_meter_number_to_uint32(text.toStdString(), ok);
}

QString USPD_Helper::Status_execute_task_to_String(Status_execute_task status)
{
    switch (status) {
    case Status_execute_task::done: return QStringLiteral("Status_execute_task::done");
    case Status_execute_task::wait_begin_starting_execute:
        return QStringLiteral("Status_execute_task::wait_begin_starting_execute");
    case Status_execute_task::access_denied: return QStringLiteral("Status_execute_task::access_denied");
    case Status_execute_task::not_supported: return QStringLiteral("Status_execute_task::not_supported");
    case Status_execute_task::partially_completed:
        return QStringLiteral("Status_execute_task::partially_completed");
    case Status_execute_task::device_not_found: return QStringLiteral("Status_execute_task::device_not_found");
    case Status_execute_task::no_answer: return QStringLiteral("Status_execute_task::no_answer");
    case Status_execute_task::bad_connection: return QStringLiteral("Status_execute_task::bad_connection");
    }
    return QStringLiteral("Unknown status!");
}

QString USPD_Helper::DLMSControllerStates_to_str(DLMSControllerStates state)
{
    switch (state) {
    case DLMSControllerStates::DisconnectedFromMeter: return QStringLiteral("DisconnectedFromMeter");
    case DLMSControllerStates::DisconnectingFromMeter: return QStringLiteral("DisconnectingFromMeter");
    case DLMSControllerStates::InitializingConnection: return QStringLiteral("InitializingConnection");
    case DLMSControllerStates::ConnectedToMeter: return QStringLiteral("ConnectedToMeter");
    case DLMSControllerStates::WrongMeterPassword: return QStringLiteral("WrongMeterPassword");
    }
    return {};
}
