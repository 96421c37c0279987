// Meter bytes through the wrapper framer: every frame found must re-encode to the same bytes and
// parse back as one whole frame; a refusal must leave nothing buffered.
#include <algorithm>
#include <cstdlib>

#include "dlms/wrapper_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the APDU bound, so that oversize refusals are reached too.
    const std::size_t max_apdu = size > 0 ? 16u + data[0] * 8u : 0xFFFFu;
    dlms::WrapperFramer framer(max_apdu);
    std::size_t pos = 0;
    std::size_t step = size > 0 ? (data[0] % 11) + 1 : 1;
    while (pos < size) {
        const std::size_t n = std::min(step, size - pos);
        framer.feed(data + pos, n);
        pos += n;
        step = step % 19 + 2;
        dlms::WrapperFrame f;
        dlms::Bytes raw;
        dlms::ParseStatus st;
        while ((st = framer.next(f, raw)) != dlms::ParseStatus::NeedMore) {
            if (st == dlms::ParseStatus::Discard) {
                if (framer.buffered() != 0 || framer.fault() == dlms::WrapperFault::None)
                    std::abort();
                continue;
            }
            if (f.apdu.empty() || f.apdu.size() > max_apdu)
                std::abort();
            dlms::Bytes again;
            if (dlms::encode_wrapper_frame(f, again) != 0 || again != raw)
                std::abort();
            dlms::WrapperFrame g;
            if (dlms::parse_wrapper_frame(raw, max_apdu, g) != dlms::WrapperFault::None || g.apdu != f.apdu ||
                g.source != f.source || g.destination != f.destination)
                std::abort();
        }
    }
    return 0;
}
