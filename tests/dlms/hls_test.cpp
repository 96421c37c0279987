#include <gtest/gtest.h>

#include "dlms/error.h"
#include "dlms/hls.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

const Bytes kSecret = hex("47 75 72 75 78");

TEST(Hls, mechanism_2_reproduces_both_recorded_answers)
{
    Bytes f;
    ASSERT_EQ(hls_function(Authentication::High, kSecret, hex("CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2"), f), Ok);
    EXPECT_EQ(to_hex(f), "04 FA F7 6C AA C8 65 BF B2 CC D6 DA D5 76 D1 B3");
    ASSERT_EQ(hls_function(Authentication::High, kSecret, hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), f), Ok);
    EXPECT_EQ(to_hex(f), "BD E6 3D 4D 8B 81 8F 36 06 6D 60 FD 24 15 97 31");
}

TEST(Hls, aes_uses_the_fips_197_vector_when_the_secret_is_a_full_key)
{
    Bytes f;
    ASSERT_EQ(hls_function(Authentication::High, hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
                           hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), f),
              Ok);
    EXPECT_EQ(to_hex(f, false), "69C4E0D86A7B0430D8CDB78070B4C55A");
}

TEST(Hls, short_challenges_are_zero_padded_and_long_secrets_refused)
{
    Bytes a, b;
    ASSERT_EQ(hls_function(Authentication::High, kSecret, hex("01 02 03 04 05 06 07 08"), a), Ok);
    ASSERT_EQ(hls_function(Authentication::High, kSecret, hex("01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00"), b), Ok);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 16u);
    Bytes c;
    ASSERT_EQ(hls_function(Authentication::High, kSecret, Bytes(17, 1), c), Ok);
    EXPECT_EQ(c.size(), 32u);
    EXPECT_EQ(hls_function(Authentication::High, Bytes(17, 1), Bytes(16, 0), c), InvalidParameter);
    EXPECT_EQ(hls_function(Authentication::Low, kSecret, Bytes(16, 0), c), UnsupportedFeature);
}

TEST(Hls, md5_and_sha1_hash_challenge_then_secret)
{
    Bytes f;
    // MD5("abc") and SHA-1("abc") from RFC 1321 / FIPS 180: challenge "ab", secret "c".
    ASSERT_EQ(hls_function(Authentication::HighMd5, {'c'}, {'a', 'b'}, f), Ok);
    EXPECT_EQ(to_hex(f, false), "900150983CD24FB0D6963F7D28E17F72");
    ASSERT_EQ(hls_function(Authentication::HighSha1, {'c'}, {'a', 'b'}, f), Ok);
    EXPECT_EQ(to_hex(f, false), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Hls, random_challenges_have_the_asked_size)
{
    Bytes a, b;
    ASSERT_EQ(random_challenge(16, a), Ok);
    ASSERT_EQ(random_challenge(16, b), Ok);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(random_challenge(4, a), InvalidParameter);
}

}  // namespace
