#pragma once
// Cuts the byte stream of a transport into whole HDLC frames (flag, format with the 11-bit length,
// ..., flag). Bytes that cannot start a frame are dropped up to the next flag, so noise or a lost
// byte costs one frame, never the rest of the session, and the buffer never outgrows one frame.
#include <QByteArray>

class HdlcFrameCollector {
public:
    void append(const QByteArray& bytes) { buffer_.append(bytes); }
    // Takes the next complete frame (both flags included) off the front; false while none is there.
    bool next(QByteArray& frame);
    void clear() { buffer_.clear(); }
    int buffered() const { return buffer_.size(); }

private:
    QByteArray buffer_;
};
