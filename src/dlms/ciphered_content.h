#pragma once
// Suite-0 ciphered content: SC || IC || (ciphertext or clear APDU) || tag, for the three policies.
#include "dlms/bytes.h"
#include "dlms/gcm.h"
#include "dlms/secret_key.h"
#include "dlms/security_header.h"

namespace dlms {

constexpr std::size_t kSystemTitleSize = 8;

struct CipherKeys {
    SecretKey block_cipher_key;    // global unicast encryption key
    SecretKey authentication_key;
    // The block cipher key's contexts, kept from APDU to APDU (a copy of the keys starts without).
    mutable GcmContexts contexts;
};

// `system_title` is the sender's (8 bytes): it and the IC make the IV.
[[nodiscard]] int protect_content(const CipherKeys& keys, const Bytes& system_title, const SecurityHeader& header,
                                  const Bytes& apdu, Bytes& out);
// Reads the header, checks the tag and gives the APDU. MalformedData for content too short for its
// header and tag; UnsupportedSecurityControl; CipheredApduRefused for a wrong tag.
[[nodiscard]] int unprotect_content(const CipherKeys& keys, const Bytes& system_title, const Bytes& content,
                                    SecurityHeader& header, Bytes& apdu);

// f(challenge) of HLS-GMAC: SC 10 || IC || GMAC tag over SC || AK || challenge.
[[nodiscard]] int gmac_challenge_response(const CipherKeys& keys, const Bytes& system_title, uint32_t counter,
                                          const Bytes& challenge, Bytes& out);
// Checks a peer's f(challenge) against the same computation with the counter it carries.
[[nodiscard]] bool gmac_response_matches(const CipherKeys& keys, const Bytes& system_title, const Bytes& challenge,
                                         const Bytes& response);

}  // namespace dlms
