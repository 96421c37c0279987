#include "meter_security_text.h"

bool auth_from_text(const std::string& text, EncryptTypes& out)
{
    if (text == "low")
        out = EncryptTypes::LowPassword;
    else if (text == "high")
        out = EncryptTypes::HighPassword;
    else if (text == "high_gmac")
        out = EncryptTypes::HighGmac;
    else
        return false;
    return true;
}

const char* auth_text(EncryptTypes auth)
{
    switch (auth) {
    case EncryptTypes::LowPassword: return "low";
    case EncryptTypes::HighGmac: return "high_gmac";
    case EncryptTypes::HighPassword: break;
    }
    return "high";
}

bool ciphering_from_text(const std::string& text, CipheringPolicy& out)
{
    if (text == "none")
        out = CipheringPolicy::None;
    else if (text == "authenticated")
        out = CipheringPolicy::Authenticated;
    else if (text == "encrypted")
        out = CipheringPolicy::Encrypted;
    else if (text == "authenticated_encrypted")
        out = CipheringPolicy::AuthenticatedEncrypted;
    else
        return false;
    return true;
}

const char* ciphering_text(CipheringPolicy policy)
{
    switch (policy) {
    case CipheringPolicy::Authenticated: return "authenticated";
    case CipheringPolicy::Encrypted: return "encrypted";
    case CipheringPolicy::AuthenticatedEncrypted: return "authenticated_encrypted";
    case CipheringPolicy::None: break;
    }
    return "none";
}

const char* key_name(GrayListKey key)
{
    switch (key) {
    case GrayListKey::BlockCipher: return "block_cipher_key";
    case GrayListKey::Authentication: return "authentication_key";
    case GrayListKey::Master: break;
    }
    return "master_key";
}

dlms::SecretKey& key_of(GrayListParameters& meter, GrayListKey key)
{
    switch (key) {
    case GrayListKey::BlockCipher: return meter.block_cipher_key;
    case GrayListKey::Authentication: return meter.authentication_key;
    case GrayListKey::Master: break;
    }
    return meter.master_key;
}

const dlms::SecretKey& key_of(const GrayListParameters& meter, GrayListKey key)
{
    return key_of(const_cast<GrayListParameters&>(meter), key);
}

bool key_from_text(const std::string& text, dlms::SecretKey& out, std::string& reason)
{
    if (text.size() != 2 * dlms::SecretKey::kSize) {
        reason = "needs 32 hex digits, got " + std::to_string(text.size()) + " characters";
        return false;
    }
    if (!dlms::SecretKey::from_hex(text, out)) {
        reason = "needs 32 hex digits, got other characters";
        return false;
    }
    return true;
}

std::string missing_keys(const GrayListParameters& meter)
{
    if (meter.auth != EncryptTypes::HighGmac && meter.security == CipheringPolicy::None)
        return std::string();
    std::string missing;
    if (!meter.block_cipher_key.is_set())
        missing = "block_cipher_key";
    if (!meter.authentication_key.is_set())
        missing += std::string(missing.empty() ? "" : " and ") + "authentication_key";
    return missing;
}
