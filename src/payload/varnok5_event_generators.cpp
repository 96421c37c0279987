// Event-log payloads: kind 0x4F, index header, log number, last cell, time, then a tail whose
// layout depends on the log.
#include "varnok5_from_profile_generic_creator.h"

#include "debug_lines.h"
#include "varnok5_cells.h"

#include <QDebug>

namespace {
constexpr char kKindEvent = 0x4F;

// Highest cell number each tail reads.
constexpr int kTailCellsU = 3;
constexpr int kTailCellsTwoByte = 2;
constexpr int kTailCellsThreeByte = 3;
constexpr int kTailCellsOneByte = 1;

void append_u16(QByteArray& payload, uint16_t value)
{
    payload.append(static_cast<char>(value >> 8));
    payload.append(static_cast<char>(value & 0xFF));
}
} // namespace

QByteArray Varnok5FromProfileGenericCreator::event_payload(const QStringList& cells,
                                                           const CaptureObjects& capture_objects, DLMS_ARCH_index log,
                                                           int tail_cells)
{
    if (static_cast<std::size_t>(cells.size()) != capture_objects.size())
        return {};
    // A log whose rows have fewer columns than its layout carries has no payload: the missing fields
    // would be sent as made-up zeros.
    if (cells.size() < tail_cells + 1) {
        qCDebug(debug_lines).noquote() << "Too few cells for event log" << static_cast<int>(log) << "Cells:" << cells.size();
        return {};
    }
    QByteArray payload;
    payload.reserve(17);
    payload.append(kKindEvent);
    const auto send_index = static_cast<uint16_t>(current_index_);
    const auto head_value = static_cast<uint16_t>(current_index_ + 1);
    VarnokAdd_index_header(payload, head_value, send_index);
    payload.append(static_cast<char>(log));
    VarnokAdd_OBIS_valU32(payload, cell_u32(cells.last()));
    const uint32_t time = payload_time(cells[0]);
    qCDebug(debug_lines).noquote() << "Preparing varnok5. Index send:" << current_index_ << "Index head:" << head_value
                       << "dt:" << time;
    VarnokAdd_OBIS_valU32(payload, time);

    if (log == ARCH_U) {
        payload.append(static_cast<char>(cell_signed_low8(cells[1])));
        append_u16(payload, cell_unsigned_low16(cells[2]));
        append_u16(payload, cell_unsigned_low16(cells[3]));
    } else {
        for (int c = 1; c <= tail_cells; ++c)
            payload.append(static_cast<char>(cell_signed_low8(cells[c])));
    }
    return payload;
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_U_varnok5(const QStringList& cells,
                                                                       const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for U events";
    return event_payload(cells, capture_objects, ARCH_U, kTailCellsU);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Prog_varnok5(const QStringList& cells,
                                                                          const CaptureObjects& capture_objects)
{
    return event_payload(cells, capture_objects, ARCH_PROG, kTailCellsTwoByte);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(
    const QStringList& cells, const CaptureObjects& capture_objects, DLMS_ARCH_index log)
{
    return event_payload(cells, capture_objects, log, kTailCellsOneByte);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Com_Access_Telesig_varnok5(
    const QStringList& cells, const CaptureObjects& capture_objects, DLMS_ARCH_index log)
{
    return event_payload(cells, capture_objects, log, kTailCellsThreeByte);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_I_varnok5(const QStringList& cells,
                                                                       const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for I events";
    return generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(cells, capture_objects, ARCH_I);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Rele_varnok5(const QStringList& cells,
                                                                          const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Rele events";
    return generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(cells, capture_objects, ARCH_RELE);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Ext_varnok5(const QStringList& cells,
                                                                         const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Ext events";
    return generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(cells, capture_objects, ARCH_EXT);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Diagnos_varnok5(const QStringList& cells,
                                                                             const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Diagnos events";
    return generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(cells, capture_objects, ARCH_DIAGNOS);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Tg_Pow_varnok5(const QStringList& cells,
                                                                            const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Tg Pow events";
    return generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(cells, capture_objects, ARCH_TG_POW);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Quality_varnok5(const QStringList& cells,
                                                                             const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Quality events";
    return generate_events_I_Rele_Ext_Diagnos_Tg_pow_Quality_varnok5(cells, capture_objects, ARCH_QUALITY);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Com_varnok5(const QStringList& cells,
                                                                         const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Com events";
    return generate_events_Com_Access_Telesig_varnok5(cells, capture_objects, ARCH_COM);
}

QByteArray Varnok5FromProfileGenericCreator::generate_events_Accsess_varnok5(const QStringList& cells,
                                                                             const CaptureObjects& capture_objects)
{
    qCDebug(debug_lines).noquote() << "Generating varnok5 for Access events";
    return generate_events_Com_Access_Telesig_varnok5(cells, capture_objects, ARCH_ACCSESS);
}
