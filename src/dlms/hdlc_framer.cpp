#include "dlms/hdlc_framer.h"

namespace dlms {

void HdlcFramer::feed(const Bytes& bytes)
{
    feed(bytes.data(), bytes.size());
}

void HdlcFramer::feed(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    buffer_.insert(buffer_.end(), data, data + size);
    // A longest frame is 2049 bytes; more than kMaxBuffered without a decision is noise.
    if (buffer_.size() > kMaxBuffered)
        buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(kMaxBuffered));
}

ParseStatus HdlcFramer::next(HdlcFrame& out)
{
    Bytes raw;
    return next(out, raw);
}

ParseStatus HdlcFramer::next(HdlcFrame& out, Bytes& raw)
{
    std::size_t consumed = 0;
    const ParseStatus st = parse_frame(buffer_, 0, out, consumed);
    if (st == ParseStatus::Frame)
        raw.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (consumed != 0) {
        // Keep a closing flag: it may open the next frame when the peer shares flags.
        std::size_t drop = consumed;
        if (st == ParseStatus::Frame && drop > 0)
            --drop;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    return st;
}

}  // namespace dlms
