// The decoder's input as text (JSON uplink or hex) and the same bytes as a raw payload.
#include "uplink_text.h"
#include "varnok5_decoder.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    UplinkInput input;
    std::string error;
    if (read_uplink_or_hex(text, input, error)) {
        std::string description;
        describe_uplink(input, description);
    }
    DecodedVarnok5 decoded;
    if (decode_varnok5(dlms::Bytes(data, data + size), decoded) == DecodeStatus::Ok) {
        const int64_t offset = -2147483648LL;
        (void)describe_varnok5(decoded, &offset);
    }
    return 0;
}
