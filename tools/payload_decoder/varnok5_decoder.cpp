#include "varnok5_decoder.h"

#include "DLMS_obis_pack.h"

#include <cstdio>

namespace {
constexpr uint8_t kKindHour = 0x42;
constexpr uint8_t kKindDay = 0x44;
constexpr uint8_t kKindMonth = 0x46;
constexpr uint8_t kKindEvent = 0x4F;
constexpr uint8_t kLogCount = 10;

const char* const kLogNames[kLogCount] = {"U", "I", "Rele", "Prog", "Ext", "Com", "Access", "Diagnos", "Tg Pow",
                                          "Quality"};

[[nodiscard]] bool read_obis(dlms::ByteReader& reader, OBIS& obis)
{
    uint8_t first = 0;
    if (!reader.peek_u8(first))
        return false;
    dlms::Bytes packed;
    if (!reader.read_bytes(static_cast<std::size_t>(varnok_obis_length(first)), packed))
        return false;
    uint8_t buffer[6] = {};
    for (std::size_t i = 0; i < packed.size(); ++i)
        buffer[i] = packed[i];
    VarnokGet_OBIS(buffer, &obis);
    return true;
}

DecodeStatus decode_event(dlms::ByteReader& reader, DecodedVarnok5& out)
{
    if (!reader.read_u8(out.log_number) || !reader.read_u32(out.last_cell) || !reader.read_u32(out.time))
        return DecodeStatus::Truncated;
    if (out.log_number >= kLogCount)
        return DecodeStatus::UnknownLog;
    uint8_t b = 0;
    if (out.log_number == 0) {
        uint16_t first = 0, second = 0;
        if (!reader.read_u8(b) || !reader.read_u16(first) || !reader.read_u16(second))
            return DecodeStatus::Truncated;
        out.fields = {static_cast<int8_t>(b), first, second};
    } else {
        const int count = out.log_number == 3 ? 2 : (out.log_number == 5 || out.log_number == 6) ? 3 : 1;
        for (int i = 0; i < count; ++i) {
            if (!reader.read_u8(b))
                return DecodeStatus::Truncated;
            out.fields.push_back(static_cast<int8_t>(b));
        }
    }
    return reader.at_end() ? DecodeStatus::Ok : DecodeStatus::TrailingBytes;
}

// Counted from the civil calendar, not through time_t: on 32-bit controllers (armhf) time_t ends in
// 2038, while a payload's unsigned 32-bit time reaches 2106.
std::string utc_text(int64_t seconds)
{
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int64_t in_day = seconds - days * 86400;
    // Days since 1970-01-01 to year, month and day (proleptic Gregorian, eras of 400 years).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[128]; // room for any int64_t fields, so that nothing can be cut
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600),
                  static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
    return buf;
}
} // namespace

DecodeStatus decode_varnok5(const dlms::Bytes& payload, DecodedVarnok5& out)
{
    out = DecodedVarnok5{};
    dlms::ByteReader reader(payload);
    if (!reader.read_u8(out.kind))
        return DecodeStatus::Empty;
    if (varnok5_kind_name(out.kind)[0] == '\0')
        return DecodeStatus::UnknownKind;
    uint16_t header = 0;
    if (!reader.read_u16(header))
        return DecodeStatus::Truncated;
    out.index = static_cast<uint16_t>(header >> 4);
    out.head = static_cast<uint8_t>(header & 0x0F);
    if (out.kind == kKindEvent)
        return decode_event(reader, out);
    if (!reader.read_u32(out.time))
        return DecodeStatus::Truncated;
    while (!reader.at_end()) {
        ProfileColumn column;
        if (!read_obis(reader, column.obis) || !reader.read_u32(column.value))
            return DecodeStatus::Truncated;
        out.columns.push_back(column);
    }
    return DecodeStatus::Ok;
}

const char* decode_status_text(DecodeStatus status)
{
    switch (status) {
    case DecodeStatus::Ok: return "ok";
    case DecodeStatus::Empty: return "empty payload";
    case DecodeStatus::UnknownKind: return "unknown kind byte";
    case DecodeStatus::Truncated: return "payload ends inside a field";
    case DecodeStatus::TrailingBytes: return "bytes left after the last field";
    case DecodeStatus::UnknownLog: return "event log number above 9";
    }
    return "unknown status";
}

const char* varnok5_kind_name(uint8_t kind)
{
    switch (kind) {
    case kKindHour: return "hour profile";
    case kKindDay: return "day profile";
    case kKindMonth: return "month profile";
    case kKindEvent: return "event";
    default: return "";
    }
}

bool is_event_kind(uint8_t kind)
{
    return kind == kKindEvent;
}

std::string obis_text(const OBIS& obis)
{
    return std::to_string(obis.a) + "." + std::to_string(obis.b) + "." + std::to_string(obis.c) + "."
        + std::to_string(obis.d) + "." + std::to_string(obis.e) + "." + std::to_string(obis.f);
}

std::string describe_varnok5(const DecodedVarnok5& d, const int64_t* bs_tz)
{
    char kind[8];
    std::snprintf(kind, sizeof kind, "0x%02X", d.kind);
    std::string s = std::string("kind: ") + kind + " " + varnok5_kind_name(d.kind) + "\n";
    s += "index: " + std::to_string(d.index) + " (head " + std::to_string(d.head);
    const unsigned expected_head = (d.index + 1u) & 0x0Fu;
    if (d.head != expected_head)
        s += ", expected " + std::to_string(expected_head);
    s += ")\n";
    s += "time: " + std::to_string(d.time) + " (" + utc_text(d.time) + " as UTC)\n";
    if (bs_tz)
        s += "time - bs_tz: " + utc_text(int64_t(d.time) - *bs_tz) + " as UTC\n";
    if (!is_event_kind(d.kind)) {
        for (const ProfileColumn& c : d.columns)
            s += obis_text(c.obis) + " = " + std::to_string(c.value) + "\n";
        return s;
    }
    s += "log: " + std::to_string(d.log_number);
    if (d.log_number < kLogCount)
        s += std::string(" (") + kLogNames[d.log_number] + ")";
    s += "\nlast cell: " + std::to_string(d.last_cell) + "\nfields:";
    for (int32_t f : d.fields)
        s += " " + std::to_string(f);
    s += "\n";
    return s;
}
