#pragma once
// A task that gives a ciphered meter new keys: method 2 (global_key_transfer) of its security setup
// object (class 64). The script's value is an octet string of one or two entries, each a key id
// (0 global unicast encryption key, 2 authentication key) followed by the 16 bytes of the new key;
// the meter link wraps each key under the meter's master key before it goes out.
#include "meter_records.h"
#include "task_records.h"

#include <QByteArray>

namespace key_transfer {

constexpr uint8_t kSecuritySetupClass = 64;
constexpr uint8_t kGlobalKeyTransferMethod = 2;
constexpr uint8_t kUnicastKeyId = 0;
constexpr uint8_t kAuthenticationKeyId = 2;

// The keys a transfer brings; an unset key stays as it is.
struct NewKeys {
    dlms::SecretKey block_cipher_key;
    dlms::SecretKey authentication_key;
};

bool is_key_transfer(const MeterExchangeScript& script);
// False for anything but one or two entries of a known, unrepeated key id and 16 key bytes.
[[nodiscard]] bool parse(const QByteArray& value, NewKeys& out);
// The new keys of a key transfer's value; false without a well-formed one.
[[nodiscard]] bool keys_of(const std::optional<TypedValue>& value, NewKeys& out);

}  // namespace key_transfer
