#pragma once
// Cuts the byte stream of a transport into whole HDLC frames (flag, format with the 11-bit length,
// ..., flag). Bytes that cannot start a frame are dropped up to the next flag, so noise or a lost
// byte costs one frame, never the rest of the session, and the buffer never outgrows one frame.
#include "frame_collector.h"

class HdlcFrameCollector : public FrameCollector {
public:
    void append(const QByteArray& bytes) override { buffer_.append(bytes); }
    // Takes the next complete frame (both flags included) off the front; false while none is there.
    bool next(QByteArray& frame);
    // HDLC resynchronises on the next flag, so it never refuses.
    Next take(QByteArray& frame) override { return next(frame) ? Next::Frame : Next::NeedMore; }
    void clear() override { buffer_.clear(); }
    int buffered() const override { return buffer_.size(); }

private:
    QByteArray buffer_;
};
