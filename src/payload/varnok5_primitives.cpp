// The building blocks every payload shares: index header, 32-bit values, capture time.
#include "varnok5_from_profile_generic_creator.h"

#include "debug_lines.h"

#include <QDebug>

int Varnok5FromProfileGenericCreator::VarnokAdd_index_header(QByteArray& payload, uint16_t head_value,
                                                             uint16_t send_index)
{
    // 12 bits of send index, then 4 bits of head value.
    payload.append(static_cast<char>((send_index >> 4) & 0xFF));
    payload.append(static_cast<char>(((send_index & 0x0F) << 4) | (head_value & 0x0F)));
    return 2;
}

int Varnok5FromProfileGenericCreator::VarnokAdd_OBIS_valU32(QByteArray& payload, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        payload.append(static_cast<char>((value >> shift) & 0xFF));
    return 4;
}

QDateTime Varnok5FromProfileGenericCreator::parse_date_time_from_string(const QString& text)
{
    QDateTime dt = QDateTime::fromString(text, QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    if (!dt.isValid())
        dt = QDateTime::fromString(text, QStringLiteral("dd/MM/yyyy hh:mm:ss"));
    if (!dt.isValid()) {
        // Two-digit years are read as 19xx; meters mean 20xx.
        dt = QDateTime::fromString(text, QStringLiteral("dd/MM/yy hh:mm:ss"));
        if (dt.isValid())
            dt = dt.addYears(100);
    }
    if (!dt.isValid())
        qCDebug(debug_lines).noquote() << "Can't parse date time! String time:" << text;
    return dt;
}

uint32_t Varnok5FromProfileGenericCreator::payload_time(const QString& capture_time, QDateTime* parsed) const
{
    const QDateTime dt = parse_date_time_from_string(capture_time);
    if (parsed)
        *parsed = dt;
    // A time that cannot be read is sent as 0, which no real capture time has: the consumer can
    // tell it apart instead of filing the row under a made-up time.
    if (!dt.isValid())
        return 0;
    return static_cast<uint32_t>(static_cast<uint32_t>(dt.toSecsSinceEpoch()) + static_cast<uint32_t>(time_zone_uspd_));
}
