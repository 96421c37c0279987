#include <gtest/gtest.h>

#include "dlms/value_codec.h"
#include "dlms/xdlms.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

const Obis kHourProfile(1, 0, 99, 1, 0, 255);

struct RequestCase {
    const char* name;
    Bytes built;
    const char* expected;
};

TEST(XdlmsRequests, match_the_recorded_and_hand_built_apdus)
{
    const Value f_stoc = Value::octet_string(hex("04 FA F7 6C AA C8 65 BF B2 CC D6 DA D5 76 D1 B3"));
    const Value zero = Value::int8(0);
    const RequestCase cases[] = {
        {"get-clock-time", build_get_request(0xC1, {8, Obis(0, 0, 1, 0, 0, 255), 2}),
         "C0 01 C1 00 08 00 00 01 00 00 FF 02 00"},
        {"get-capture-objects", build_get_request(0xC1, {7, kHourProfile, 3}), "C0 01 C1 00 07 01 00 63 01 00 FF 03 00"},
        {"get-object-list", build_get_request(0xC1, {15, Obis(0, 0, 40, 0, 0, 255), 2}),
         "C0 01 C1 00 0F 00 00 28 00 00 FF 02 00"},
        {"get-next-block-1", build_get_next_request(0xC1, 1), "C0 02 C1 00 00 00 01"},
        {"get-by-entry-9998-10000",
         build_get_request(0xC1, {7, kHourProfile, 2}, 2, entry_selector_value({9998, 10000, 1, 0})),
         "C0 01 C1 00 07 01 00 63 01 00 FF 02 01 02 02 04 06 00 00 27 0E 06 00 00 27 10 12 00 01 12 00 00"},
        {"hls-pass-3", build_action_request(0xC1, {15, Obis(0, 0, 40, 0, 0, 255), 1}, &f_stoc),
         "C3 01 C1 00 0F 00 00 28 00 00 FF 01 01 09 10 04 FA F7 6C AA C8 65 BF B2 CC D6 DA D5 76 D1 B3"},
        {"relay-disconnect", build_action_request(0xC1, {70, Obis(0, 0, 96, 3, 10, 255), 1}, &zero),
         "C3 01 C1 00 46 00 00 60 03 0A FF 01 01 0F 00"},
        {"action-without-parameters", build_action_request(0xC1, {70, Obis(0, 0, 96, 3, 10, 255), 2}, nullptr),
         "C3 01 C1 00 46 00 00 60 03 0A FF 02 00"},
        {"set-clock-time",
         build_set_request(0xC1, {8, Obis(0, 0, 1, 0, 0, 255), 2},
                           Value::octet_string(hex("07 E8 03 0F FF 0C 11 2D FF 80 00 00"))),
         "C1 01 C1 00 08 00 00 01 00 00 FF 02 00 09 0C 07 E8 03 0F FF 0C 11 2D FF 80 00 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(c.built), c.expected) << c.name;
}

TEST(XdlmsRequests, range_selector_follows_the_notes)
{
    RangeSelector r;
    r.from = DateTime::make(2024, 3, 1, 0, 0, 0);
    r.to = DateTime::make(2024, 3, 1, 23, 59, 59);
    EXPECT_EQ(to_hex(build_get_request(0xC1, {7, kHourProfile, 2}, 1, range_selector_value(r))),
              "C0 01 C1 00 07 01 00 63 01 00 FF 02 01 01 02 04 02 04 12 00 08 09 06 00 00 01 00 00 FF 0F 02 12 00 00 "
              "09 0C 07 E8 03 01 FF 00 00 00 FF 80 00 00 09 0C 07 E8 03 01 FF 17 3B 3B FF 80 00 00 01 00");
}

TEST(XdlmsRequests, entry_selector_from_count)
{
    // Two entries from 101: entries 101 to 102; a count of 0 reads up to the last entry.
    const EntrySelector two = EntrySelector::from_count(101, 2);
    EXPECT_EQ(two.from_entry, 101u);
    EXPECT_EQ(two.to_entry, 102u);
    EXPECT_EQ(to_hex(encode_value(entry_selector_value(two))), "02 04 06 00 00 00 65 06 00 00 00 66 12 00 01 12 00 00");
    EXPECT_EQ(EntrySelector::from_count(50, 0).to_entry, 0u);
    EXPECT_EQ(EntrySelector::from_count(0, 2).to_entry, 1u);
}

}  // namespace
