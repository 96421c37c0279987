#pragma once
// AES-GCM-128 of suite 0 through OpenSSL's EVP interface, 12-byte IV, tag cut to 12 bytes.
#include "dlms/bytes.h"
#include "dlms/secret_key.h"

struct evp_cipher_ctx_st;

namespace dlms {

constexpr std::size_t kGcmIvSize = 12;

// The cipher contexts of one key, set up once (key schedule and GHASH tables) and kept for the
// APDUs that follow, which then only set their IV. A copy starts empty, so no two holders share
// one; a different key sets a context up afresh.
class GcmContexts {
public:
    GcmContexts() = default;
    GcmContexts(const GcmContexts&) {}
    GcmContexts& operator=(const GcmContexts& other);
    ~GcmContexts();

    // The context for `key`, started with `iv`; nullptr when OpenSSL fails.
    evp_cipher_ctx_st* encryption(const SecretKey& key, const uint8_t* iv) { return start(encrypt_, true, key, iv); }
    evp_cipher_ctx_st* decryption(const SecretKey& key, const uint8_t* iv) { return start(decrypt_, false, key, iv); }
    // After a failure the context is set up afresh next time.
    void forget() { encrypt_.key.clear(); decrypt_.key.clear(); }

private:
    struct Side {
        evp_cipher_ctx_st* ctx = nullptr;
        SecretKey key;  // the key `ctx` is set up for; unset: none
    };
    static evp_cipher_ctx_st* start(Side& side, bool encrypt, const SecretKey& key, const uint8_t* iv);

    Side encrypt_;
    Side decrypt_;
};

// Encrypts `plain` (may be empty: GMAC over `aad` only) into `cipher`; `tag` gets 12 bytes unless
// it is null (encryption only).
// `contexts`, when given, keeps the key's context for the next call.
[[nodiscard]] int gcm_encrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const Bytes& plain,
                              Bytes& cipher, uint8_t* tag, GcmContexts* contexts = nullptr);
// Decrypts and, when `tag` is not null, verifies it: CipheredApduRefused on a mismatch, and then
// `plain` is left untouched.
[[nodiscard]] int gcm_decrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const uint8_t* cipher,
                              std::size_t size, const uint8_t* tag, Bytes& plain, GcmContexts* contexts = nullptr);

}  // namespace dlms
