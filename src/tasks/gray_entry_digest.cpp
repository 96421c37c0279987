#include "gray_entry_digest.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace {
// Every field in a fixed order, each length-prefixed where its length varies, so that no two
// different entries serialize alike.
class Writer {
public:
    // Room for any entry at once, so that no copy of the keys is left behind by a reallocation.
    Writer() { bytes_.reserve(1024); }
    void u8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v) { u32(v); }
    void u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            u8(static_cast<uint8_t>(v >> shift));
    }
    void text(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        bytes_ += s;
    }
    void key(const dlms::SecretKey& k)
    {
        u8(k.is_set() ? 1 : 0);
        if (k.is_set())
            bytes_.append(reinterpret_cast<const char*>(k.raw()), dlms::SecretKey::kSize);
    }
    const std::string& bytes() const { return bytes_; }
    ~Writer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

private:
    std::string bytes_;
};
} // namespace

GrayEntryDigest gray_entry_digest(const GrayListParameters& e)
{
    Writer w;
    w.u32(e.meter_id);
    w.text(e.password);
    w.u32(e.meter_address);
    w.text(e.ip);
    w.u16(e.port);
    w.u8(e.serial);
    w.u32(e.baud);
    w.text(e.parity);
    w.u8(e.stop_bits);
    w.u8(e.wrapper);
    w.u16(e.server_wport);
    w.u8(e.inbound);
    w.u32(static_cast<uint32_t>(e.auth));
    w.u32(static_cast<uint32_t>(e.security));
    w.key(e.block_cipher_key);
    w.key(e.authentication_key);
    w.key(e.master_key);
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    GrayEntryDigest digest{};
    if (EVP_Digest(w.bytes().data(), w.bytes().size(), full, &len, EVP_sha256(), nullptr) == 1
        && len >= digest.size()) {
        std::copy(full, full + digest.size(), digest.begin());
    } else {
        // Without a digest every entry counts as changed: its meter's tasks are rebuilt, which
        // costs a little work and never keeps an old entry in force.
        static uint32_t unique = 0;
        ++unique;
        for (std::size_t i = 0; i < 4; ++i)
            digest[i] = static_cast<uint8_t>(unique >> (8 * i));
        digest[15] = 0xFF;
    }
    OPENSSL_cleanse(full, sizeof full);
    return digest;
}
