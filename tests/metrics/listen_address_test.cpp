#include "listen_address.h"

#include <gtest/gtest.h>

namespace {
struct Case {
    const char* name;
    const char* text;
    bool valid;
    const char* civet_form;
};

const Case kCases[] = {
    {"loopback", "127.0.0.1:9464", true, "127.0.0.1:9464"},
    {"any address", "0.0.0.0:1", true, "0.0.0.0:1"},
    {"ipv6 loopback", "[::1]:65535", true, "[::1]:65535"},
    {"empty", "", false, ""},
    {"no port", "127.0.0.1", false, ""},
    {"empty port", "127.0.0.1:", false, ""},
    {"port zero", "127.0.0.1:0", false, ""},
    {"port too large", "127.0.0.1:65536", false, ""},
    {"port too long", "127.0.0.1:009464", false, ""},
    {"named port", "127.0.0.1:http", false, ""},
    {"signed port", "127.0.0.1:+80", false, ""},
    {"host name", "localhost:9464", false, ""},
    {"short address", "127.1:9464", false, ""},
    {"ipv6 without brackets", "::1:9464", false, ""},
    {"unclosed bracket", "[::1:9464", false, ""},
    {"ipv4 in brackets", "[127.0.0.1]:9464", false, ""},
    {"trailing text", "127.0.0.1:9464 x", false, ""},
};
} // namespace

TEST(ListenAddress, only_a_numeric_address_and_a_port_in_range_are_taken)
{
    for (const Case& c : kCases) {
        const auto parsed = metrics::parse_listen_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->civet_form(), c.civet_form) << c.name;
        }
    }
}
