#include "dlms/gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "dlms/error.h"
#include "dlms/security_header.h"

namespace dlms {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool fits_int(std::size_t n)
{
    return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

int gcm_encrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const Bytes& plain, Bytes& cipher,
                uint8_t* tag)
{
    if (!key.is_set() || iv == nullptr || !fits_int(aad.size()) || !fits_int(plain.size()))
        return InvalidParameter;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.raw(), iv) != 1)
        return CryptoFailure;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return CryptoFailure;
    Bytes out(plain.size() + 16);
    int total = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
            return CryptoFailure;
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1)
        return CryptoFailure;
    total += len;
    out.resize(static_cast<std::size_t>(total));
    if (tag != nullptr) {
        uint8_t full[16];
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, full) != 1)
            return CryptoFailure;
        for (std::size_t i = 0; i < kTagSize; ++i)
            tag[i] = full[i];
    }
    cipher = std::move(out);
    return Ok;
}

int gcm_decrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const uint8_t* cipher, std::size_t size,
                const uint8_t* tag, Bytes& plain)
{
    if (!key.is_set() || iv == nullptr || !fits_int(aad.size()) || !fits_int(size) || (size != 0 && !cipher))
        return InvalidParameter;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.raw(), iv) != 1)
        return CryptoFailure;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return CryptoFailure;
    Bytes out(size + 16);
    int total = 0;
    if (size != 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(size)) != 1)
            return CryptoFailure;
        total = len;
    }
    if (tag != nullptr) {
        // OpenSSL compares a 12-byte tag with the front of the full one.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<uint8_t*>(tag)) != 1)
            return CryptoFailure;
        if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            return CipheredApduRefused;
        }
        total += len;
    }
    out.resize(static_cast<std::size_t>(total));
    plain = std::move(out);
    return Ok;
}

}  // namespace dlms
