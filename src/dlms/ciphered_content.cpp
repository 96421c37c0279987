#include "dlms/ciphered_content.h"

#include <openssl/crypto.h>

#include "dlms/error.h"
#include "dlms/gcm.h"

namespace dlms {

namespace {

void make_iv(const Bytes& system_title, uint32_t counter, uint8_t (&iv)[kGcmIvSize])
{
    for (std::size_t i = 0; i < kSystemTitleSize; ++i)
        iv[i] = system_title[i];
    iv[8] = static_cast<uint8_t>(counter >> 24);
    iv[9] = static_cast<uint8_t>(counter >> 16);
    iv[10] = static_cast<uint8_t>(counter >> 8);
    iv[11] = static_cast<uint8_t>(counter);
}

Bytes auth_data(uint8_t control, const SecretKey& ak, const Bytes* tail)
{
    Bytes aad;
    aad.reserve(1 + SecretKey::kSize + (tail ? tail->size() : 0));
    aad.push_back(control);
    aad.insert(aad.end(), ak.raw(), ak.raw() + SecretKey::kSize);
    if (tail)
        aad.insert(aad.end(), tail->begin(), tail->end());
    return aad;
}

void wipe(Bytes& b)
{
    OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace

int protect_content(const CipherKeys& keys, const Bytes& system_title, const SecurityHeader& header,
                    const Bytes& apdu, Bytes& out)
{
    if (system_title.size() != kSystemTitleSize || !keys.block_cipher_key.is_set() ||
        (header.authenticated() && !keys.authentication_key.is_set()) ||
        (!header.authenticated() && !header.encrypted()))
        return InvalidParameter;
    uint8_t iv[kGcmIvSize];
    make_iv(system_title, header.invocation_counter, iv);
    Bytes result;
    write_security_header(header, result);
    uint8_t tag[kTagSize];
    if (header.encrypted()) {
        Bytes aad = header.authenticated() ? auth_data(header.control, keys.authentication_key, nullptr) : Bytes();
        Bytes cipher;
        const int rc = gcm_encrypt(keys.block_cipher_key, iv, aad, apdu, cipher,
                                   header.authenticated() ? tag : nullptr, &keys.contexts);
        wipe(aad);
        if (rc != Ok)
            return rc;
        result.insert(result.end(), cipher.begin(), cipher.end());
    } else {
        Bytes aad = auth_data(header.control, keys.authentication_key, &apdu);
        Bytes none;
        const int rc = gcm_encrypt(keys.block_cipher_key, iv, aad, Bytes(), none, tag, &keys.contexts);
        wipe(aad);
        if (rc != Ok)
            return rc;
        result.insert(result.end(), apdu.begin(), apdu.end());
    }
    if (header.authenticated())
        result.insert(result.end(), tag, tag + kTagSize);
    out = std::move(result);
    return Ok;
}

int unprotect_content(const CipherKeys& keys, const Bytes& system_title, const Bytes& content,
                      SecurityHeader& header, Bytes& apdu)
{
    if (system_title.size() != kSystemTitleSize)
        return InvalidParameter;
    ByteReader in(content);
    SecurityHeader h;
    const int hrc = read_security_header(in, h);
    if (hrc != Ok)
        return hrc;
    const std::size_t tag_size = h.authenticated() ? kTagSize : 0;
    if (in.remaining() < tag_size)
        return MalformedData;
    if (!keys.block_cipher_key.is_set() || (h.authenticated() && !keys.authentication_key.is_set()))
        return CipheredApduRefused;
    const std::size_t body_size = in.remaining() - tag_size;
    const uint8_t* body = content.data() + kSecurityHeaderSize;
    const uint8_t* tag = h.authenticated() ? body + body_size : nullptr;
    uint8_t iv[kGcmIvSize];
    make_iv(system_title, h.invocation_counter, iv);
    Bytes result;
    if (h.encrypted()) {
        Bytes aad = h.authenticated() ? auth_data(h.control, keys.authentication_key, nullptr) : Bytes();
        const int rc = gcm_decrypt(keys.block_cipher_key, iv, aad, body, body_size, tag, result, &keys.contexts);
        wipe(aad);
        if (rc != Ok)
            return rc;
    } else {
        const Bytes clear(body, body + body_size);
        Bytes aad = auth_data(h.control, keys.authentication_key, &clear);
        Bytes none;
        const int rc = gcm_decrypt(keys.block_cipher_key, iv, aad, nullptr, 0, tag, none, &keys.contexts);
        wipe(aad);
        if (rc != Ok)
            return rc;
        result = clear;
    }
    header = h;
    apdu = std::move(result);
    return Ok;
}

int gmac_challenge_response(const CipherKeys& keys, const Bytes& system_title, uint32_t counter,
                            const Bytes& challenge, Bytes& out)
{
    if (system_title.size() != kSystemTitleSize || !keys.block_cipher_key.is_set() ||
        !keys.authentication_key.is_set())
        return InvalidParameter;
    const SecurityHeader h{security_control::kAuthentication, counter};
    uint8_t iv[kGcmIvSize];
    make_iv(system_title, counter, iv);
    Bytes aad = auth_data(h.control, keys.authentication_key, &challenge);
    Bytes none;
    uint8_t tag[kTagSize];
    const int rc = gcm_encrypt(keys.block_cipher_key, iv, aad, Bytes(), none, tag, &keys.contexts);
    wipe(aad);
    if (rc != Ok)
        return rc;
    Bytes result;
    write_security_header(h, result);
    result.insert(result.end(), tag, tag + kTagSize);
    out = std::move(result);
    return Ok;
}

bool gmac_response_matches(const CipherKeys& keys, const Bytes& system_title, const Bytes& challenge,
                           const Bytes& response)
{
    if (response.size() != kSecurityHeaderSize + kTagSize || response[0] != security_control::kAuthentication)
        return false;
    ByteReader in(response);
    SecurityHeader h;
    if (read_security_header(in, h) != Ok)
        return false;
    Bytes expected;
    if (gmac_challenge_response(keys, system_title, h.invocation_counter, challenge, expected) != Ok)
        return false;
    return CRYPTO_memcmp(expected.data(), response.data(), expected.size()) == 0;
}

}  // namespace dlms
