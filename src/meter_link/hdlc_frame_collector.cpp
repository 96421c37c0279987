#include "hdlc_frame_collector.h"

namespace {
constexpr char kFlag = 0x7E;
// Format (2), one destination and one source address byte, control, FCS (2).
constexpr int kMinFrameLength = 7;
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
        if (buffer_.size() < length + 2)
            return false;
        if (buffer_.at(length + 1) != kFlag) {
            buffer_.remove(0, 1);
            continue;
        }
        frame = buffer_.left(length + 2);
        buffer_.remove(0, length + 2);
        return true;
    }
}
