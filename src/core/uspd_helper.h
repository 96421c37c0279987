#pragma once
// Stateless conversions between the shared records' text, byte and enumeration forms.
#include "enums.h"
#include "meter_records.h"

#include <QString>
#include <QVariant>

#include "dlms/value.h"

#include <cstdint>
#include <string>

class USPD_Helper {
public:
    USPD_Helper() = delete;

    // Six dot-separated decimal groups, low 8 bits of each. With `ok`, conversion stops at the
    // first group that is no number (it and later groups stay 0) and `ok` reports it.
    // `value` as a DLMS value of data type `type` (a DLMS type tag); a null value for a null
    // variant, a type without a conversion or a value that does not fit the type (an integer is
    // never cut to a narrower width). Date-times become 12-byte octet strings, seconds included;
    // 12 bytes given for a date-time are sent as they are.
    static dlms::Value QVariant_to_DLMSVariant(const QVariant& value, uint8_t type);
    static OBIS OBIS_from_str_OBIS(const QString& text, bool* ok = nullptr);
    // HDLC physical address of a meter whose gray-list address is 0: 16..16380.
    static int32_t calculate_address(uint32_t meter_number);
    // Leading signed 32-bit decimal of `text` as unsigned ("-1" -> 4294967295). Text without a
    // leading number, or with one outside the signed 32-bit range, gives 0 and clears `ok`.
    static uint32_t string_meter_number_to_uint32(const std::string& text, bool* ok = nullptr);
    static uint32_t string_meter_number_to_uint32(const QString& text, bool* ok = nullptr);
    static QString Status_execute_task_to_String(Status_execute_task status);
    static QString DLMSControllerStates_to_str(DLMSControllerStates state);
};
