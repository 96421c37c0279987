#pragma once
// Decodes one Varnok5 payload: kind, index header, time, then OBIS/value pairs (profiles) or the
// event fields. Every read is bounded; nothing here trusts the input.
#include "meter_records.h"

#include "dlms/bytes.h"

#include <cstdint>
#include <string>
#include <vector>

enum class DecodeStatus { Ok, Empty, UnknownKind, Truncated, TrailingBytes, UnknownLog };

struct ProfileColumn {
    OBIS obis;
    uint32_t value = 0;
};

struct DecodedVarnok5 {
    uint8_t kind = 0;
    uint16_t index = 0; // 12-bit send index
    uint8_t head = 0;   // 4-bit head value, (index + 1) mod 16 when written by the service
    uint32_t time = 0;
    std::vector<ProfileColumn> columns; // load profiles
    uint8_t log_number = 0;             // event logs from here on
    uint32_t last_cell = 0;
    std::vector<int32_t> fields; // the tail: signed 8-bit fields, U log's two unsigned 16-bit ones
};

[[nodiscard]] DecodeStatus decode_varnok5(const dlms::Bytes& payload, DecodedVarnok5& out);
const char* decode_status_text(DecodeStatus status);
// "hour profile", "day profile", "month profile", "event", or "" for an unknown kind.
const char* varnok5_kind_name(uint8_t kind);
bool is_event_kind(uint8_t kind);
// Several lines; `bs_tz` is the uplink's offset when known.
std::string describe_varnok5(const DecodedVarnok5& decoded, const int64_t* bs_tz = nullptr);
std::string obis_text(const OBIS& obis);
