#pragma once
// Conversions between DLMS command codes and their text, and from Qt dates to DLMS date-time bytes.
#include "enums.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <unordered_map>

// DLMS command code -> "get", "set", "method".
extern const std::unordered_map<DLMS_COMMAND, QString> umap_cmd_service_id;

// Text of a command code; empty for an unknown code.
QString service_id_to_string(DLMS_COMMAND cmd);
// Code whose text equals `text` exactly (case-sensitive); 0 when none does.
DLMS_COMMAND string_service_id_to_cmd(const QString& text);
// 12-byte DLMS date-time of `dt` as it stands (no zone conversion); empty when `dt` is invalid.
QByteArray get_byte_array_from_date_time(const QDateTime& dt, bool with_seconds);
