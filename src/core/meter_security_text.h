#pragma once
// The text forms of a meter's security in the gray list ("auth", "security" and the keys), shared
// by the XML file and the JSON commands so that both accept and refuse the same values.
#include "meter_records.h"

#include <string>

// "low", "high", "high_gmac".
[[nodiscard]] bool auth_from_text(const std::string& text, EncryptTypes& out);
const char* auth_text(EncryptTypes auth);
// "none", "authenticated", "encrypted", "authenticated_encrypted".
[[nodiscard]] bool ciphering_from_text(const std::string& text, CipheringPolicy& out);
const char* ciphering_text(CipheringPolicy policy);

// Which key attribute: the names of the gray list.
enum class GrayListKey { BlockCipher, Authentication, Master };
const char* key_name(GrayListKey key);
dlms::SecretKey& key_of(GrayListParameters& meter, GrayListKey key);
const dlms::SecretKey& key_of(const GrayListParameters& meter, GrayListKey key);
// 32 hex digits into the key; the reason (never the value) when refused.
[[nodiscard]] bool key_from_text(const std::string& text, dlms::SecretKey& out, std::string& reason);

// What a meter still lacks for its mechanism and policy ("" when nothing): high_gmac and any
// ciphering need both the block cipher key and the authentication key.
std::string missing_keys(const GrayListParameters& meter);
