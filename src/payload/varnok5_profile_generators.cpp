// Load-profile payloads: kind byte, index header, time, then packed OBIS code and value per column.
#include "varnok5_from_profile_generic_creator.h"

#include "DLMS_obis_pack.h"
#include "debug_lines.h"
#include "varnok5_cells.h"
#include "varnok5_tables.h"

#include <QDebug>

namespace {
constexpr char kKindHourProfile = 0x42;
constexpr char kKindDayProfile = 0x44;
constexpr char kKindMonthProfile = 0x46;

OBIS to_obis(const dlms::Obis& name)
{
    const auto& b = name.bytes;
    return OBIS{b[0], b[1], b[2], b[3], b[4], b[5]};
}
} // namespace

QByteArray Varnok5FromProfileGenericCreator::generate_profile_varnok5(const std::string& meter,
                                                                      const std::string& table,
                                                                      const QStringList& cells,
                                                                      const CaptureObjects& capture_objects,
                                                                      int64_t index)
{
    current_meter_ = meter;
    current_table_ = table;
    current_index_ = index;

    if (table == OBIS_STR_PROFILE_MONTH)
        return generate_month_profile_varnok5(cells, capture_objects);
    if (table == OBIS_STR_PROFILE_DAY)
        return generate_day_profile_varnok5(cells, capture_objects);
    if (table == OBIS_STR_PROFILE_HOUR)
        return generate_hour_profile_varnok5(cells, capture_objects);
    switch (event_log_number(table)) {
    case ARCH_U: return generate_events_U_varnok5(cells, capture_objects);
    case ARCH_I: return generate_events_I_varnok5(cells, capture_objects);
    case ARCH_RELE: return generate_events_Rele_varnok5(cells, capture_objects);
    case ARCH_PROG: return generate_events_Prog_varnok5(cells, capture_objects);
    case ARCH_EXT: return generate_events_Ext_varnok5(cells, capture_objects);
    case ARCH_COM: return generate_events_Com_varnok5(cells, capture_objects);
    case ARCH_ACCSESS: return generate_events_Accsess_varnok5(cells, capture_objects);
    case ARCH_DIAGNOS: return generate_events_Diagnos_varnok5(cells, capture_objects);
    case ARCH_TG_POW: return generate_events_Tg_Pow_varnok5(cells, capture_objects);
    case ARCH_QUALITY: return generate_events_Quality_varnok5(cells, capture_objects);
    default: return {};
    }
}

QByteArray Varnok5FromProfileGenericCreator::generate_hour_profile_varnok5(const QStringList& cells,
                                                                           const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for hour profile";
    if (static_cast<std::size_t>(cells.size()) != capture_objects.size())
        return {};
    QByteArray payload(1, kKindHourProfile);
    add_obises_data(payload, cells, capture_objects);
    return payload;
}

QByteArray Varnok5FromProfileGenericCreator::generate_day_profile_varnok5(const QStringList& cells,
                                                                          const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for day profile";
    if (static_cast<std::size_t>(cells.size()) != capture_objects.size())
        return {};
    QByteArray payload(1, kKindDayProfile);
    add_obises_data(payload, cells, capture_objects);
    return payload;
}

QByteArray Varnok5FromProfileGenericCreator::generate_month_profile_varnok5(const QStringList& cells,
                                                                            const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for month profile";
    if (static_cast<std::size_t>(cells.size()) != capture_objects.size())
        return {};
    QByteArray payload(1, kKindMonthProfile);
    add_obises_data(payload, cells, capture_objects);
    return payload;
}

void Varnok5FromProfileGenericCreator::add_obises_data(QByteArray& payload, const QStringList& cells,
                                                       const CaptureObjects& capture_objects)
{
    if (cells.isEmpty())
        return;
    const auto send_index = static_cast<uint16_t>(current_index_);
    const auto head_value = static_cast<uint16_t>(current_index_ + 1);
    VarnokAdd_index_header(payload, head_value, send_index);

    QDateTime capture_time;
    const uint32_t time = payload_time(cells[0], &capture_time);
    qCDebug(debug_lines).noquote() << "Preparing varnok5. Index send:" << current_index_ << "Index head:" << head_value
                       << "dt secs:" << time << "dt:" << capture_time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    VarnokAdd_OBIS_valU32(payload, time);

    const std::size_t columns = std::min(static_cast<std::size_t>(cells.size()), capture_objects.size());
    for (std::size_t c = 1; c < columns; ++c) {
        const OBIS obis = to_obis(capture_objects[c].logical_name);
        uint8_t packed[6];
        const int length = VarnokAdd_OBIS(packed, &obis);
        payload.append(reinterpret_cast<const char*>(packed), length);
        VarnokAdd_OBIS_valU32(payload, cell_u32(cells[static_cast<int>(c)]));
    }
}
