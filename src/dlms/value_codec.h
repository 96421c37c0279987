#pragma once
// A-XDR encoding and bounded decoding of Value.
#include "dlms/value.h"

namespace dlms {

struct DecodeLimits {
    int max_depth = 16;               // arrays/structures inside each other
    std::size_t max_items = 1u << 20; // values in one decoded tree
};

// Decodes one value at the reader's position. Counts that cannot fit in the remaining bytes are
// refused before anything is allocated. On failure the reader position is unspecified.
[[nodiscard]] int decode_value(ByteReader& in, Value& out, const DecodeLimits& limits = {});
// Decodes one value that must fill `data` exactly.
[[nodiscard]] int decode_value(const Bytes& data, Value& out, const DecodeLimits& limits = {});

void encode_value(ByteWriter& out, const Value& v);
Bytes encode_value(const Value& v);

}  // namespace dlms
