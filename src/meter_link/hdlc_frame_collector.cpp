#include "hdlc_frame_collector.h"

#include "dlms/crc16.h"

namespace {

constexpr char kFlag = 0x7E;
// Format (2), one destination and one source address byte, control, FCS (2).
constexpr int kMinFrameLength = 7;

enum class Header { Good, Bad, NeedMore };

// Skips one HDLC address of 1, 2 or 4 bytes (bit 0 marks the last byte).
Header skip_address(const QByteArray& b, int& pos, int frame_end)
{
    for (int n = 1; n <= 4; ++n, ++pos) {
        if (pos >= frame_end)
            return Header::Bad;
        if (pos >= b.size())
            return Header::NeedMore;
        if ((static_cast<uint8_t>(b.at(pos)) & 0x01) != 0) {
            ++pos;
            return n == 3 ? Header::Bad : Header::Good;
        }
    }
    return Header::Bad;
}

// Checks addresses, control and HCS of the frame that starts at the buffer's front, so that a flag
// inside noise is given up as soon as its header is there, not after 2 KiB of waiting.
Header check_header(const QByteArray& b, int length)
{
    const int frame_end = length + 1;  // index of the closing flag
    int pos = 3;
    Header h = skip_address(b, pos, frame_end);
    if (h != Header::Good)
        return h;
    h = skip_address(b, pos, frame_end);
    if (h != Header::Good)
        return h;
    ++pos;  // control
    if (pos + 2 == frame_end)
        return Header::Good;  // no information field: the FCS follows the control byte
    // HCS, at least one information byte, FCS.
    if (pos + 2 + 1 + 2 > frame_end)
        return Header::Bad;
    if (b.size() < pos + 2)
        return Header::NeedMore;
    const dlms::Bytes header(b.begin() + 1, b.begin() + pos);
    const uint16_t hcs = static_cast<uint16_t>(static_cast<uint8_t>(b.at(pos)) | (static_cast<uint8_t>(b.at(pos + 1)) << 8));
    return dlms::crc16_x25(header) == hcs ? Header::Good : Header::Bad;
}

}  // namespace

bool HdlcFrameCollector::next(QByteArray& frame)
{
    while (true) {
        const int flag = buffer_.indexOf(kFlag);
        if (flag < 0) {
            buffer_.clear();
            return false;
        }
        if (flag > 0)
            buffer_.remove(0, flag);
        if (buffer_.size() < 3)
            return false;
        const auto format = static_cast<uint8_t>(buffer_.at(1));
        if ((format & 0xF0) != 0xA0) {
            // A doubled flag between two frames, or a flag byte inside noise.
            buffer_.remove(0, 1);
            continue;
        }
        const int length = ((format & 0x07) << 8) | static_cast<uint8_t>(buffer_.at(2));
        if (length < kMinFrameLength) {
            buffer_.remove(0, 1);
            continue;
        }
        const Header header = check_header(buffer_, length);
        if (header == Header::NeedMore)
            return false;
        if (header == Header::Bad) {
            buffer_.remove(0, 1);
            continue;
        }
        if (buffer_.size() < length + 2)
            return false;
        if (buffer_.at(length + 1) != kFlag) {
            buffer_.remove(0, 1);
            continue;
        }
        frame = buffer_.left(length + 2);
        // The closing flag stays: a peer may let it open the next frame as well.
        buffer_.remove(0, length + 1);
        return true;
    }
}
