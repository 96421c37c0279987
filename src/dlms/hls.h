#pragma once
// High-level authentication: the challenge function f() of mechanisms 2 (AES-128-ECB), 3, 4.
#include "dlms/acse.h"

namespace dlms {

// f(challenge) with `secret`. High: AES-128-ECB, key = secret zero-padded to 16 (longer secrets are
// refused), challenge zero-padded to a multiple of 16. HighMd5/HighSha1: hash(challenge || secret).
[[nodiscard]] int hls_function(Authentication mechanism, const Bytes& secret, const Bytes& challenge,
                               Bytes& out);
// Fresh random challenge of `size` bytes (8..64) from OpenSSL's generator.
[[nodiscard]] int random_challenge(std::size_t size, Bytes& out);

}  // namespace dlms
