#pragma once
// Cuts a byte stream (TCP or serial) into HDLC frames and resynchronises on the next flag.
#include "dlms/hdlc_frame.h"

namespace dlms {

class HdlcFramer {
public:
    // Buffered bytes above this are dropped on a garbage stream without a frame boundary.
    static constexpr std::size_t kMaxBuffered = 8192;

    void feed(const Bytes& bytes);
    void feed(const uint8_t* data, std::size_t size);
    // Frame: one frame in `out`; Discard: garbage was dropped, call again; NeedMore: wait for bytes.
    ParseStatus next(HdlcFrame& out);
    // Same, but also returns the raw bytes of the frame (flags included) when a frame is found.
    ParseStatus next(HdlcFrame& out, Bytes& raw);
    void clear() { buffer_.clear(); }
    std::size_t buffered() const { return buffer_.size(); }

private:
    Bytes buffer_;
};

}  // namespace dlms
