// Meter bytes through the framer: every frame found must re-encode to a frame that parses the same.
#include <cstdlib>

#include "dlms/hdlc_framer.h"
#include "dlms/hdlc_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dlms::HdlcFramer framer;
    // Feed in uneven pieces so that NeedMore/Discard paths between chunks are exercised.
    std::size_t pos = 0;
    std::size_t step = size > 0 ? (data[0] % 13) + 1 : 1;
    while (pos < size) {
        const std::size_t n = std::min(step, size - pos);
        framer.feed(data + pos, n);
        pos += n;
        step = step % 17 + 3;
        dlms::HdlcFrame f;
        dlms::ParseStatus st;
        while ((st = framer.next(f)) != dlms::ParseStatus::NeedMore) {
            if (st != dlms::ParseStatus::Frame)
                continue;
            dlms::Bytes again;
            if (dlms::encode_frame(f, again) != 0)
                std::abort();
            dlms::HdlcFrame g;
            std::size_t consumed = 0;
            if (dlms::parse_frame(again, 0, g, consumed) != dlms::ParseStatus::Frame || consumed != again.size() ||
                g.info != f.info || g.control != f.control || g.segmented != f.segmented ||
                g.destination != f.destination || g.source != f.source)
                std::abort();
            dlms::HdlcParameters p;
            (void)dlms::parse_hdlc_parameters(f.info, p);
        }
    }
    return 0;
}
