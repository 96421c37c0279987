#include "frame_dump.h"

#include <vector>

namespace {

constexpr uint8_t kAarq = 0x60;
constexpr uint8_t kCallingAuthenticationValue = 0xAC;
constexpr uint8_t kSetRequest = 0xC1;
constexpr uint8_t kActionRequest = 0xC3;
constexpr uint8_t kNormal = 0x01;
constexpr uint16_t kAssociationLn = 15;
constexpr uint8_t kSecretAttribute = 7;
constexpr uint8_t kChangeHlsSecret = 2;

uint8_t at(const QByteArray& b, int i)
{
    return static_cast<uint8_t>(b.at(i));
}

// Skips one HDLC address (1, 2 or 4 bytes, the last one with bit 0 set).
bool skip_address(const QByteArray& f, int& pos, int end)
{
    for (int n = 0; n < 4 && pos < end; ++n) {
        if (at(f, pos++) & 0x01)
            return true;
    }
    return false;
}

// BER length at `pos` (short form, or 81/82 long form).
bool ber_length(const QByteArray& f, int& pos, int end, int& out)
{
    if (pos >= end)
        return false;
    const uint8_t first = at(f, pos++);
    if (first < 0x80) {
        out = first;
        return true;
    }
    const int count = first & 0x7F;
    if (count < 1 || count > 2 || pos + count > end)
        return false;
    out = 0;
    for (int i = 0; i < count; ++i)
        out = (out << 8) | at(f, pos++);
    return true;
}

// Where the secret of an APDU starts, relative to the APDU, and how long it is; -1 when none.
// `avail` is how much of the APDU this frame holds; a length may point past it (segmentation).
int secret_in_apdu(const QByteArray& f, int apdu, int avail, int& length)
{
    const int end = apdu + avail;
    if (avail < 2)
        return -1;
    const uint8_t tag = at(f, apdu);
    if (tag == kAarq) {
        int pos = apdu + 1, total = 0;
        if (!ber_length(f, pos, end, total))
            return -1;
        while (pos + 2 <= end) {
            const uint8_t element = at(f, pos++);
            int size = 0;
            if (!ber_length(f, pos, end, size))
                return -1;
            if (element == kCallingAuthenticationValue) {
                length = size;
                return pos - apdu;
            }
            pos += size;
        }
        return -1;
    }
    // SET/ACTION-Request-Normal: tag, kind, invoke id, class (2), logical name (6), index, then the
    // access selection or parameter flag.
    constexpr int kHeader = 1 + 1 + 1 + 2 + 6 + 1;
    if ((tag != kSetRequest && tag != kActionRequest) || avail < kHeader + 2 || at(f, apdu + 1) != kNormal)
        return -1;
    const uint16_t class_id = static_cast<uint16_t>((at(f, apdu + 3) << 8) | at(f, apdu + 4));
    const uint8_t index = at(f, apdu + 11);
    if (class_id != kAssociationLn)
        return -1;
    if ((tag == kSetRequest && index == kSecretAttribute) || (tag == kActionRequest && index == kChangeHlsSecret)) {
        length = 1 << 20;  // to the end of the APDU, whatever follows in later segments
        return kHeader + 1;
    }
    return -1;
}

}  // namespace

QString FrameDump::text(const QByteArray& frame)
{
    const int size = frame.size();
    std::vector<bool> masked(static_cast<std::size_t>(size), false);
    // A wrapper frame (version 00 01, wPorts, length) carries one whole APDU behind 8 bytes.
    constexpr int kWrapperHeader = 8;
    const bool wrapper = size > kWrapperHeader && at(frame, 0) == 0x00 && at(frame, 1) == 0x01;
    if (wrapper) {
        int length = 0;
        const int offset = secret_in_apdu(frame, kWrapperHeader, size - kWrapperHeader, length);
        if (offset >= 0) {
            const int from = kWrapperHeader + offset;
            for (int i = from; i < size && i - from < length; ++i)
                masked[static_cast<std::size_t>(i)] = true;
        }
        carry_ = 0;
    }
    // Flag, format (2), addresses, control, HCS (2), information, FCS (2), flag.
    int pos = 3;
    const int info_end = size - 3;
    bool segmented = size > 1 && (at(frame, 1) & 0x08) != 0;
    if (!wrapper && size >= 9 && skip_address(frame, pos, info_end) && skip_address(frame, pos, info_end) && pos < info_end) {
        ++pos;  // control
        const int info = pos + 2;
        if (info < info_end) {
            int from = info, length = 0;
            if (carry_ > 0) {
                length = carry_;
            } else if (info_end - info >= 3 && at(frame, info) == 0xE6 && at(frame, info + 2) == 0x00) {
                const int apdu = info + 3;
                const int offset = secret_in_apdu(frame, apdu, info_end - apdu, length);
                from = offset < 0 ? info_end : apdu + offset;
            } else {
                from = info_end;
            }
            const int to = from + length < info_end ? from + length : info_end;
            for (int i = from; i < to; ++i)
                masked[static_cast<std::size_t>(i)] = true;
            carry_ = segmented && from < info_end ? length - (to - from) : 0;
        } else {
            carry_ = 0;
        }
    }
    QString out;
    out.reserve(size * 3);
    for (int i = 0; i < size; ++i) {
        if (i)
            out += QLatin1Char(' ');
        if (masked[static_cast<std::size_t>(i)])
            out += QLatin1String("**");
        else
            out += QString::asprintf("%02X", at(frame, i));
    }
    return out;
}
