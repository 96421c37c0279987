#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "dlms/secret_key.h"

using dlms::SecretKey;

namespace {

template <typename T, typename = void>
struct streamable : std::false_type {};
template <typename T>
struct streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

// A key never turns into text by accident.
static_assert(!streamable<SecretKey>::value, "a key must not be printable");
static_assert(!std::is_convertible<SecretKey, std::string>::value, "a key must not convert to text");

}  // namespace

TEST(SecretKey, takes_exactly_32_hex_digits)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"000102030405060708090A0B0C0D0E0F", true},
        {"000102030405060708090a0b0c0d0e0f", true},
        {"", false},
        {"000102030405060708090A0B0C0D0E0", false},    // odd
        {"000102030405060708090A0B0C0D0E", false},     // 15 bytes
        {"000102030405060708090A0B0C0D0E0F10", false}, // 17 bytes
        {"000102030405060708090A0B0C0D0E0G", false},   // not hex
        {"00 01 02 03 04 05 06 07 08 09 0A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SecretKey k;
        EXPECT_EQ(SecretKey::from_hex(c.text, k), c.ok);
        EXPECT_EQ(k.is_set(), c.ok);
    }
}

TEST(SecretKey, compares_and_clears)
{
    SecretKey a, b;
    ASSERT_TRUE(SecretKey::from_hex("000102030405060708090A0B0C0D0E0F", a));
    ASSERT_TRUE(SecretKey::from_hex("000102030405060708090A0B0C0D0E0F", b));
    EXPECT_TRUE(a.same_as(b));
    b.clear();
    EXPECT_FALSE(b.is_set());
    EXPECT_FALSE(a.same_as(b));
    EXPECT_STREQ(SecretKey::hidden(), "hidden");
}
