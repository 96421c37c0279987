#pragma once
// The key file of the tools: lines block_cipher_key=<32 hex>, authentication_key=<32 hex> and
// optionally master_key=<32 hex>; blank lines and lines starting with # are skipped.
#include "dlms/secret_key.h"

#include <string>

namespace dlms {

struct KeyFileKeys {
    SecretKey block_cipher_key;
    SecretKey authentication_key;
    SecretKey master_key;
};

// On a bad line `error` names the line ("line 3: ..."), never its value. Keys the text does not
// name stay unset.
[[nodiscard]] bool parse_key_file(const std::string& text, KeyFileKeys& out, std::string& error);

}  // namespace dlms
