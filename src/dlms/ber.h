#pragma once
// Internal: the few BER helpers the ACSE codecs share (not part of the public API).
#include "dlms/bytes.h"

namespace dlms {
namespace ber {

void put_length(Bytes& out, std::size_t len);
void put_tlv(Bytes& out, uint8_t tag, const Bytes& content);
// Reads tag, definite length and content; false when the length does not fit.
[[nodiscard]] bool read_tlv(ByteReader& in, uint8_t& tag, ByteReader& content);

// 60 85 74 05 08 <kind> <id>: application context (kind 1) or mechanism name (kind 2).
Bytes object_identifier(uint8_t kind, uint8_t id);
// Parses the content of an OBJECT IDENTIFIER TLV (or the bare 7 bytes); false if not a DLMS one.
[[nodiscard]] bool parse_dlms_oid(ByteReader content, uint8_t kind, uint8_t& id);

}  // namespace ber
}  // namespace dlms
