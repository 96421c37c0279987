#include "dlms/key_wrap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "dlms/error.h"

namespace dlms {

namespace {

using WrapCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int wrap_cipher(bool wrap, const SecretKey& kek, const uint8_t* in, std::size_t size, uint8_t* out, std::size_t& written)
{
    WrapCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return CryptoFailure;
    // OpenSSL keeps the wrap modes behind this flag so that nobody uses them by accident.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int len = 0, tail = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_wrap(), nullptr, kek.raw(), nullptr, wrap ? 1 : 0) != 1)
        return CryptoFailure;
    if (EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(size)) != 1 || len <= 0)
        return wrap ? CryptoFailure : CipheredApduRefused;
    if (EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1)
        return wrap ? CryptoFailure : CipheredApduRefused;
    written = static_cast<std::size_t>(len + tail);
    return Ok;
}

}  // namespace

int wrap_key(const SecretKey& kek, const SecretKey& key, Bytes& wrapped)
{
    if (!kek.is_set() || !key.is_set())
        return InvalidParameter;
    uint8_t out[kWrappedKeySize + 16];
    std::size_t n = 0;
    const int rc = wrap_cipher(true, kek, key.raw(), SecretKey::kSize, out, n);
    if (rc != Ok || n != kWrappedKeySize)
        return rc != Ok ? rc : CryptoFailure;
    wrapped.assign(out, out + n);
    return Ok;
}

int unwrap_key(const SecretKey& kek, const Bytes& wrapped, SecretKey& key)
{
    if (!kek.is_set() || wrapped.size() != kWrappedKeySize)
        return InvalidParameter;
    uint8_t out[kWrappedKeySize + 16];
    std::size_t n = 0;
    const int rc = wrap_cipher(false, kek, wrapped.data(), wrapped.size(), out, n);
    const bool ok = rc == Ok && n == SecretKey::kSize && SecretKey::from_raw(out, n, key);
    OPENSSL_cleanse(out, sizeof out);
    if (rc != Ok)
        return rc;
    return ok ? Ok : CipheredApduRefused;
}

}  // namespace dlms
