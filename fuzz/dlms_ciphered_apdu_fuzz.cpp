// A meter's ciphered answer through the client's security context: envelope, header, tag,
// counter. Keys and titles are those of the recorded suite-0 session.
#include "dlms/glo_apdu.h"
#include "dlms/security_context.h"

namespace {

dlms::Bytes from_hex(const char* text)
{
    dlms::Bytes b;
    (void)dlms::from_hex(text, b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dlms::SecuritySettings s;
    s.policy = dlms::SecurityPolicy::AuthenticatedEncrypted;
    (void)dlms::SecretKey::from_hex("000102030405060708090A0B0C0D0E0F", s.keys.block_cipher_key);
    (void)dlms::SecretKey::from_hex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF", s.keys.authentication_key);
    s.system_title = from_hex("4B4B4B0000000001");
    dlms::SecurityContext ctx(s);
    (void)ctx.set_peer_system_title(from_hex("4142434445464748"));
    const dlms::Bytes apdu(data, data + size);
    dlms::Bytes plain;
    (void)ctx.unprotect(apdu, plain);
    dlms::CipheredApdu c;
    if (dlms::decode_ciphered_apdu(apdu, c) == 0) {
        dlms::SecurityHeader h;
        (void)dlms::unprotect_content(s.keys, ctx.peer_system_title(), c.content, h, plain);
    }
    return 0;
}
