#include "dlms/gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "dlms/error.h"
#include "dlms/security_header.h"

namespace dlms {

namespace {

bool fits_int(std::size_t n)
{
    return n <= static_cast<std::size_t>(INT_MAX);
}

// Full set-up of a fresh or reset context: cipher, IV length, key and IV.
bool set_up(EVP_CIPHER_CTX* ctx, bool encrypt, const SecretKey& key, const uint8_t* iv)
{
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    return init(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvSize), nullptr) == 1 &&
           init(ctx, nullptr, nullptr, key.raw(), iv) == 1;
}

// A context of the call's own when no kept one is given.
class CallContext {
public:
    CallContext(GcmContexts* kept, bool encrypt, const SecretKey& key, const uint8_t* iv) : kept_(kept)
    {
        if (kept != nullptr) {
            ctx_ = encrypt ? kept->encryption(key, iv) : kept->decryption(key, iv);
            return;
        }
        own_ = EVP_CIPHER_CTX_new();
        if (own_ != nullptr && set_up(own_, encrypt, key, iv))
            ctx_ = own_;
    }
    ~CallContext()
    {
        if (own_ != nullptr)
            EVP_CIPHER_CTX_free(own_);
        else if (failed_ && kept_ != nullptr)
            kept_->forget();
    }
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    EVP_CIPHER_CTX* get() const { return ctx_; }
    // The kept context is set up afresh next time.
    int fail(int code)
    {
        failed_ = true;
        return code;
    }

private:
    GcmContexts* kept_;
    EVP_CIPHER_CTX* own_ = nullptr;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool failed_ = false;
};

}  // namespace

GcmContexts& GcmContexts::operator=(const GcmContexts& other)
{
    if (this != &other)
        forget();
    return *this;
}

GcmContexts::~GcmContexts()
{
    EVP_CIPHER_CTX_free(encrypt_.ctx);
    EVP_CIPHER_CTX_free(decrypt_.ctx);
}

evp_cipher_ctx_st* GcmContexts::start(Side& side, bool encrypt, const SecretKey& key, const uint8_t* iv)
{
    if (side.ctx != nullptr && side.key.is_set() && side.key.same_as(key)) {
        // Same key: only the IV is new, the key schedule stays.
        const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
        if (init(side.ctx, nullptr, nullptr, nullptr, iv) == 1)
            return side.ctx;
    }
    side.key.clear();
    if (side.ctx == nullptr)
        side.ctx = EVP_CIPHER_CTX_new();
    else
        EVP_CIPHER_CTX_reset(side.ctx);
    if (side.ctx == nullptr || !set_up(side.ctx, encrypt, key, iv))
        return nullptr;
    side.key = key;
    return side.ctx;
}

int gcm_encrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const Bytes& plain, Bytes& cipher,
                uint8_t* tag, GcmContexts* contexts)
{
    if (!key.is_set() || iv == nullptr || !fits_int(aad.size()) || !fits_int(plain.size()))
        return InvalidParameter;
    CallContext ctx(contexts, true, key, iv);
    if (ctx.get() == nullptr)
        return ctx.fail(CryptoFailure);
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return ctx.fail(CryptoFailure);
    Bytes out(plain.size() + 16);
    int total = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
            return ctx.fail(CryptoFailure);
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1)
        return ctx.fail(CryptoFailure);
    total += len;
    out.resize(static_cast<std::size_t>(total));
    if (tag != nullptr) {
        uint8_t full[16];
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, full) != 1)
            return ctx.fail(CryptoFailure);
        for (std::size_t i = 0; i < kTagSize; ++i)
            tag[i] = full[i];
    }
    cipher = std::move(out);
    return Ok;
}

int gcm_decrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const uint8_t* cipher, std::size_t size,
                const uint8_t* tag, Bytes& plain, GcmContexts* contexts)
{
    if (!key.is_set() || iv == nullptr || !fits_int(aad.size()) || !fits_int(size) || (size != 0 && !cipher))
        return InvalidParameter;
    CallContext ctx(contexts, false, key, iv);
    if (ctx.get() == nullptr)
        return ctx.fail(CryptoFailure);
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return ctx.fail(CryptoFailure);
    Bytes out(size + 16);
    int total = 0;
    if (size != 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(size)) != 1)
            return ctx.fail(CryptoFailure);
        total = len;
    }
    if (tag != nullptr) {
        // OpenSSL compares a 12-byte tag with the front of the full one.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<uint8_t*>(tag)) != 1)
            return ctx.fail(CryptoFailure);
        if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            return ctx.fail(CipheredApduRefused);
        }
        total += len;
    }
    out.resize(static_cast<std::size_t>(total));
    plain = std::move(out);
    return Ok;
}

}  // namespace dlms
