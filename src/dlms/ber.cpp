#include "ber.h"

#include <algorithm>

namespace dlms {
namespace ber {

void put_length(Bytes& out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

void put_tlv(Bytes& out, uint8_t tag, const Bytes& content)
{
    out.push_back(tag);
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

bool read_tlv(ByteReader& in, uint8_t& tag, ByteReader& content)
{
    if (!in.read_u8(tag))
        return false;
    std::size_t len = 0;
    // BER and A-XDR share the definite length forms we accept (short, 81..84).
    if (!in.read_length(len))
        return false;
    return in.sub_reader(len, content);
}

Bytes object_identifier(uint8_t kind, uint8_t id)
{
    return Bytes{0x60, 0x85, 0x74, 0x05, 0x08, kind, id};
}

bool parse_dlms_oid(ByteReader content, uint8_t kind, uint8_t& id)
{
    uint8_t first = 0;
    if (!content.peek_u8(first))
        return false;
    if (first == 0x06) {  // wrapped in an OBJECT IDENTIFIER TLV
        uint8_t tag = 0;
        ByteReader inner;
        if (!read_tlv(content, tag, inner))
            return false;
        content = inner;
    }
    Bytes oid;
    if (content.remaining() != 7 || !content.read_bytes(7, oid))
        return false;
    const Bytes prefix{0x60, 0x85, 0x74, 0x05, 0x08, kind};
    if (!std::equal(prefix.begin(), prefix.end(), oid.begin()))
        return false;
    id = oid[6];
    return true;
}

}  // namespace ber
}  // namespace dlms
