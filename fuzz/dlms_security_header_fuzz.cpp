// The security header as it arrives at the front of every ciphered content.
#include "dlms/security_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dlms::ByteReader in(data, size);
    dlms::SecurityHeader h;
    if (dlms::read_security_header(in, h) == 0) {
        dlms::Bytes back;
        dlms::write_security_header(h, back);
        if (back.size() != dlms::kSecurityHeaderSize)
            __builtin_trap();
    }
    return 0;
}
