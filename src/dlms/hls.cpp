#include "dlms/hls.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "dlms/error.h"

namespace dlms {

namespace {

int aes128_ecb(const Bytes& secret, const Bytes& challenge, Bytes& out)
{
    if (secret.size() > 16 || challenge.empty())
        return InvalidParameter;
    uint8_t key[16] = {0};
    for (std::size_t i = 0; i < secret.size(); ++i)
        key[i] = secret[i];
    Bytes input = challenge;
    input.resize((challenge.size() + 15) / 16 * 16, 0);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return CryptoFailure;
    Bytes result(input.size() + 16);
    int len = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), result.data(), &len, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), result.data() + len, &tail) != 1)
        return CryptoFailure;
    result.resize(static_cast<std::size_t>(len + tail));
    out = std::move(result);
    return Ok;
}

int digest(const EVP_MD* md, const Bytes& challenge, const Bytes& secret, Bytes& out)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), challenge.data(), challenge.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), buf, &len) != 1)
        return CryptoFailure;
    out.assign(buf, buf + len);
    return Ok;
}

}  // namespace

int hls_function(Authentication mechanism, const Bytes& secret, const Bytes& challenge, Bytes& out)
{
    switch (mechanism) {
    case Authentication::High: return aes128_ecb(secret, challenge, out);
    case Authentication::HighMd5: return digest(EVP_md5(), challenge, secret, out);
    case Authentication::HighSha1: return digest(EVP_sha1(), challenge, secret, out);
    default: return UnsupportedFeature;
    }
}

int random_challenge(std::size_t size, Bytes& out)
{
    if (size < 8 || size > 64)
        return InvalidParameter;
    Bytes b(size);
    if (RAND_bytes(b.data(), static_cast<int>(size)) != 1)
        return CryptoFailure;
    out = std::move(b);
    return Ok;
}

}  // namespace dlms
