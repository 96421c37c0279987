#pragma once
// The framing half of a meter connection: cuts what the byte transport received into whole
// frames (HDLC or wrapper). Picked once per meter; the transport and the DLMS client above it do
// not know which one they got.
#include <QByteArray>
#include <QString>

#include <cstddef>

class FrameCollector {
public:
    enum class Next { NeedMore, Frame, Refused };

    virtual ~FrameCollector() = default;
    virtual void append(const QByteArray& bytes) = 0;
    // Frame: the next whole frame in `frame`. Refused: the stream cannot be framed any more
    // (refusal() says why) and the connection has to be closed.
    virtual Next take(QByteArray& frame) = 0;
    virtual void clear() = 0;
    virtual int buffered() const = 0;
    virtual QString refusal() const { return QString(); }
    // The largest APDU a frame may carry, once the association has fixed it; HDLC cuts long
    // APDUs into segments and ignores it.
    virtual void set_apdu_limit(std::size_t) {}
};
