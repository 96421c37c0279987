// Meter bytes through the connector's frame collector, in uneven pieces: every frame handed up is
// whole (flags, declared length), the buffer stays bounded, and the dump of anything is one token
// per byte.
#include "frame_dump.h"
#include "hdlc_frame_collector.h"

#include <cstdlib>

namespace {

void check_dump(FrameDump& dump, const QByteArray& bytes)
{
    const QString text = dump.text(bytes);
    const int tokens = text.isEmpty() ? 0 : text.count(QLatin1Char(' ')) + 1;
    if (tokens != bytes.size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HdlcFrameCollector collector;
    FrameDump frames_dump;
    FrameDump chunks_dump;
    std::size_t pos = 0;
    std::size_t step = size > 0 ? (data[0] % 11) + 1 : 1;
    while (pos < size) {
        const std::size_t n = std::min(step, size - pos);
        const QByteArray chunk(reinterpret_cast<const char*>(data + pos), static_cast<int>(n));
        pos += n;
        step = step % 23 + 2;
        collector.append(chunk);
        check_dump(chunks_dump, chunk);
        QByteArray frame;
        while (collector.next(frame)) {
            const int length = ((static_cast<uint8_t>(frame.at(1)) & 0x07) << 8) | static_cast<uint8_t>(frame.at(2));
            if (frame.size() != length + 2 || frame.at(0) != char(0x7E) || frame.at(frame.size() - 1) != char(0x7E))
                std::abort();
            check_dump(frames_dump, frame);
        }
        // Never more than one longest frame plus the piece that just came.
        if (collector.buffered() > 2049 + static_cast<int>(n))
            std::abort();
    }
    return 0;
}
