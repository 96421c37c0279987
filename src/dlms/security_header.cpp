#include "dlms/security_header.h"

#include "dlms/error.h"

namespace dlms {

int read_security_header(ByteReader& in, SecurityHeader& out)
{
    if (in.remaining() < kSecurityHeaderSize)
        return MalformedData;
    SecurityHeader h;
    if (!in.read_u8(h.control) || !in.read_u32(h.invocation_counter))
        return MalformedData;
    using namespace security_control;
    if ((h.control & (kSuiteMask | kCompression | kBroadcastKey)) != 0 ||
        (h.control & (kAuthentication | kEncryption)) == 0)
        return UnsupportedSecurityControl;
    out = h;
    return Ok;
}

void write_security_header(const SecurityHeader& h, Bytes& out)
{
    out.push_back(h.control);
    out.push_back(static_cast<uint8_t>(h.invocation_counter >> 24));
    out.push_back(static_cast<uint8_t>(h.invocation_counter >> 16));
    out.push_back(static_cast<uint8_t>(h.invocation_counter >> 8));
    out.push_back(static_cast<uint8_t>(h.invocation_counter));
}

}  // namespace dlms
