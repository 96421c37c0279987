#pragma once
// AES-GCM-128 of suite 0 through OpenSSL's EVP interface, 12-byte IV, tag cut to 12 bytes.
#include "dlms/bytes.h"
#include "dlms/secret_key.h"

namespace dlms {

constexpr std::size_t kGcmIvSize = 12;

// Encrypts `plain` (may be empty: GMAC over `aad` only) into `cipher`; `tag` gets 12 bytes unless
// it is null (encryption only).
[[nodiscard]] int gcm_encrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const Bytes& plain,
                              Bytes& cipher, uint8_t* tag);
// Decrypts and, when `tag` is not null, verifies it: CipheredApduRefused on a mismatch, and then
// `plain` is left untouched.
[[nodiscard]] int gcm_decrypt(const SecretKey& key, const uint8_t* iv, const Bytes& aad, const uint8_t* cipher,
                              std::size_t size, const uint8_t* tag, Bytes& plain);

}  // namespace dlms
