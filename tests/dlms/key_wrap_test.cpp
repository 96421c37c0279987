#include <gtest/gtest.h>

#include "dlms/error.h"
#include "dlms/key_wrap.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

SecretKey key_of(const char* hex_text)
{
    SecretKey k;
    EXPECT_TRUE(SecretKey::from_hex(hex_text, k));
    return k;
}

}  // namespace

// RFC 3394, 4.1: 128-bit key data with a 128-bit KEK.
TEST(KeyWrap, wraps_the_rfc_example_to_its_bytes_and_back)
{
    const SecretKey kek = key_of("000102030405060708090A0B0C0D0E0F");
    const SecretKey key = key_of("00112233445566778899AABBCCDDEEFF");
    Bytes wrapped;
    ASSERT_EQ(wrap_key(kek, key, wrapped), Ok);
    EXPECT_EQ(wrapped, hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5"));
    SecretKey back;
    ASSERT_EQ(unwrap_key(kek, wrapped, back), Ok);
    EXPECT_TRUE(back.same_as(key));
}

TEST(KeyWrap, refuses_a_wrong_kek_altered_bytes_and_wrong_sizes)
{
    const SecretKey kek = key_of("000102030405060708090A0B0C0D0E0F");
    const Bytes wrapped = hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5");
    SecretKey out;
    EXPECT_EQ(unwrap_key(key_of("000102030405060708090A0B0C0D0E0E"), wrapped, out), CipheredApduRefused);
    Bytes altered = wrapped;
    altered[10] ^= 0x04;
    EXPECT_EQ(unwrap_key(kek, altered, out), CipheredApduRefused);
    EXPECT_EQ(unwrap_key(kek, Bytes(wrapped.begin(), wrapped.end() - 8), out), InvalidParameter);
    EXPECT_EQ(unwrap_key(kek, Bytes(), out), InvalidParameter);
    EXPECT_FALSE(out.is_set());
    EXPECT_EQ(wrap_key(SecretKey(), kek, altered), InvalidParameter);
}
