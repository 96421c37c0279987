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

namespace {
// "dd.MM.yyyy hh:mm:ss", the form every capture time of our own cell text has, read without
// building a format parser for each row. Anything else, or a date or time that does not exist,
// is left to QDateTime::fromString. Seconds the meter left unspecified ("**") are the full minute:
// load profile rows are captured on it, and a row without any time could not be filed at all.
QDateTime fixed_form_date_time(const QString& text)
{
    static const char kForm[] = "00.00.0000 00:00:00";
    constexpr int kSecondsAt = 17;
    if (text.size() != static_cast<int>(sizeof kForm) - 1)
        return {};
    const bool seconds_unspecified = text.midRef(kSecondsAt) == QLatin1String("**");
    int digits[14];
    int n = 0;
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = seconds_unspecified && i >= kSecondsAt ? '0' : text.at(i).unicode();
        if (kForm[i] == '0') {
            if (c < '0' || c > '9')
                return {};
            digits[n++] = c - '0';
        } else if (c != static_cast<ushort>(kForm[i])) {
            return {};
        }
    }
    const auto number = [&digits](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i)
            value = value * 10 + digits[i];
        return value;
    };
    const QDate date(number(4, 4), number(2, 2), number(0, 2));
    const QTime time(number(8, 2), number(10, 2), number(12, 2));
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time);
}
} // namespace

QDateTime Varnok5FromProfileGenericCreator::parse_date_time_from_string(const QString& text)
{
    QDateTime dt = fixed_form_date_time(text);
    if (!dt.isValid())
        dt = QDateTime::fromString(text, QStringLiteral("dd.MM.yyyy hh:mm:ss"));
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
