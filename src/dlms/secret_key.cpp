#include "dlms/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "dlms/bytes.h"

namespace dlms {

SecretKey::~SecretKey()
{
    clear();
}

void SecretKey::clear()
{
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    set_ = false;
}

bool SecretKey::from_hex(const std::string& text, SecretKey& out)
{
    if (text.size() != 2 * kSize)
        return false;
    Bytes b;
    if (!dlms::from_hex(text, b) || b.size() != kSize) {
        OPENSSL_cleanse(b.data(), b.size());
        return false;
    }
    const bool ok = from_raw(b.data(), b.size(), out);
    OPENSSL_cleanse(b.data(), b.size());
    return ok;
}

bool SecretKey::from_raw(const uint8_t* data, std::size_t size, SecretKey& out)
{
    if (data == nullptr || size != kSize)
        return false;
    for (std::size_t i = 0; i < kSize; ++i)
        out.bytes_[i] = data[i];
    out.set_ = true;
    return true;
}

std::string SecretKey::storage_hex() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (!set_)
        return out;
    out.reserve(2 * kSize);
    for (uint8_t b : bytes_) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string SecretKey::fingerprint() const
{
    if (!set_)
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes_.data(), bytes_.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8)
        return std::string();
    return to_hex(Bytes(digest, digest + 8), false);
}

bool SecretKey::same_as(const SecretKey& other) const
{
    return set_ == other.set_ && CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

}  // namespace dlms
