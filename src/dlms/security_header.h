#pragma once
// Security header of suite 0: security control byte and invocation counter.
#include "dlms/bytes.h"

namespace dlms {

namespace security_control {
constexpr uint8_t kSuiteMask = 0x0F;
constexpr uint8_t kAuthentication = 0x10;
constexpr uint8_t kEncryption = 0x20;
constexpr uint8_t kBroadcastKey = 0x40;
constexpr uint8_t kCompression = 0x80;
}  // namespace security_control

// The value is the security control byte the policy sends.
enum class SecurityPolicy : uint8_t {
    None = 0x00,
    Authenticated = 0x10,
    Encrypted = 0x20,
    AuthenticatedEncrypted = 0x30
};

struct SecurityHeader {
    uint8_t control = 0;
    uint32_t invocation_counter = 0;

    bool authenticated() const { return (control & security_control::kAuthentication) != 0; }
    bool encrypted() const { return (control & security_control::kEncryption) != 0; }
};

constexpr std::size_t kSecurityHeaderSize = 5;
constexpr std::size_t kTagSize = 12;

// Reads SC and IC. MalformedData when fewer than 5 bytes are left; UnsupportedSecurityControl for
// a suite other than 0, compression, the broadcast key set, or neither authentication nor
// encryption (nothing this client can verify).
[[nodiscard]] int read_security_header(ByteReader& in, SecurityHeader& out);
void write_security_header(const SecurityHeader& h, Bytes& out);

}  // namespace dlms
