#pragma once
// AES key wrap (RFC 3394) of a 128-bit key under a key-encrypting key, through OpenSSL.
#include "dlms/bytes.h"
#include "dlms/secret_key.h"

namespace dlms {

constexpr std::size_t kWrappedKeySize = 24;

[[nodiscard]] int wrap_key(const SecretKey& kek, const SecretKey& key, Bytes& wrapped);
// CipheredApduRefused when the integrity check fails (wrong KEK or altered bytes).
[[nodiscard]] int unwrap_key(const SecretKey& kek, const Bytes& wrapped, SecretKey& key);

}  // namespace dlms
