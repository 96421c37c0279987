#include <gtest/gtest.h>

#include "dlms/error.h"
#include "dlms/security_header.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

TEST(SecurityHeader, reads_suite_0_headers_and_refuses_the_rest)
{
    struct Case {
        const char* name;
        const char* bytes;
        int expected;
        uint8_t control;
        uint32_t counter;
    };
    const Case cases[] = {
        {"authenticated and encrypted", "30 00 00 03 E8", Ok, 0x30, 0x3E8},
        {"authenticated", "10 00 00 00 01", Ok, 0x10, 1},
        {"encrypted", "20 FF FF FF FF", Ok, 0x20, 0xFFFFFFFF},
        {"empty", "", MalformedData, 0, 0},
        {"control byte only", "30", MalformedData, 0, 0},
        {"four bytes", "30 00 00 03", MalformedData, 0, 0},
        {"suite 1", "31 00 00 00 01", UnsupportedSecurityControl, 0, 0},
        {"suite 2", "32 00 00 00 01", UnsupportedSecurityControl, 0, 0},
        {"broadcast key", "70 00 00 00 01", UnsupportedSecurityControl, 0, 0},
        {"compression", "B0 00 00 00 01", UnsupportedSecurityControl, 0, 0},
        {"no protection", "00 00 00 00 01", UnsupportedSecurityControl, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        ByteReader in(b);
        SecurityHeader h;
        EXPECT_EQ(read_security_header(in, h), c.expected);
        if (c.expected == Ok) {
            EXPECT_EQ(h.control, c.control);
            EXPECT_EQ(h.invocation_counter, c.counter);
            Bytes back;
            write_security_header(h, back);
            EXPECT_EQ(back, b);
        }
    }
}
