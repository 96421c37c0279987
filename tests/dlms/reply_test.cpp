#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dlms/error.h"
#include "dlms/reply.h"
#include "dlms/value_codec.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

int feed(Reply& r, const Bytes& apdu)
{
    const int rc = ReplyAssembler::take_segment(r, apdu, false);
    return rc != Ok ? rc : ReplyAssembler::take_apdu(r);
}

struct ReplyCase {
    const char* name;
    const char* apdu;
    int rc;
    uint8_t command;
    const char* value;  // text of the value, or nullptr when none
};

TEST(Reply, single_apdu_answers)
{
    const ReplyCase cases[] = {
        {"get-normal-u32", "C4 01 C1 00 06 00 00 27 10", Ok, 0xC4, "10000"},
        {"get-clock", "C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00", Ok, 0xC4, "07 EA 0C 0F 02 05 22 00 00 00 00 00"},
        {"get-hardware-fault", "C4 01 C1 01 01", HardwareFault, 0xC4, nullptr},
        {"get-read-write-denied", "C4 01 C1 01 03", ReadWriteDenied, 0xC4, nullptr},
        {"get-object-undefined", "C4 01 C1 01 04", ObjectUndefined, 0xC4, nullptr},
        {"get-bad-data", "C4 01 C1 00 06 00 00", MalformedData, 0xC4, nullptr},
        {"set-ok", "C5 01 C1 00", Ok, 0xC5, nullptr},
        {"set-denied", "C5 01 C1 03", ReadWriteDenied, 0xC5, nullptr},
        {"action-ok", "C7 01 C1 00 00", Ok, 0xC7, nullptr},
        {"action-ok-short", "C7 01 C1 00", Ok, 0xC7, nullptr},
        {"action-return-data", "C7 01 C1 00 01 00 09 02 AB CD", Ok, 0xC7, "AB CD"},
        {"action-other-reason", "C7 01 C1 FA 00", OtherReason, 0xC7, nullptr},
        {"action-return-dar", "C7 01 C1 00 01 01 0B", ObjectUnavailable, 0xC7, nullptr},
        {"exception", "D8 01 02", ExceptionResponse, 0xD8, nullptr},
        {"confirmed-service-error", "0E 06 00 01", ConfirmedServiceError, 0x0E, nullptr},
        {"unknown-apdu", "C8 01 C1", UnexpectedReply, 0xC8, nullptr},
        {"get-with-list", "C4 03 C1 01 00 11 01", UnsupportedFeature, 0xC4, nullptr},
        {"truncated", "C4 01", MalformedData, 0xC4, nullptr},
    };
    for (const auto& c : cases) {
        Reply r;
        EXPECT_EQ(feed(r, hex(c.apdu)), c.rc) << c.name;
        EXPECT_EQ(r.command(), c.command) << c.name;
        EXPECT_FALSE(r.is_more_data()) << c.name;
        EXPECT_EQ(r.has_value(), c.value != nullptr) << c.name;
        if (c.value) {
            EXPECT_EQ(r.value().to_string(), c.value) << c.name;
        }
    }
}

// A complete value followed by bytes it does not declare is used and the bytes are counted;
// a value that is itself broken (an array that declares more entries than it carries) is not.
TEST(Reply, bytes_after_a_complete_value_are_counted_broken_values_refused)
{
    struct Case {
        const char* name;
        std::vector<const char*> apdus;
        int rc;
        const char* value;
        std::size_t ignored;
    };
    const Case cases[] = {
        {"get-exact", {"C4 01 C1 00 11 05"}, Ok, "5", 0},
        {"get-two-extra", {"C4 01 C1 00 11 05 00 00"}, Ok, "5", 2},
        {"get-extra-entry", {"C4 01 C1 00 01 01 11 05 11 06"}, Ok, "5", 2},
        {"action-return-extra", {"C7 01 C1 00 01 00 09 02 AB CD 11"}, Ok, "AB CD", 1},
        {"blocks-extra", {"C4 02 C1 00 00 00 00 01 00 03 01 01 11", "C4 02 C1 01 00 00 00 02 00 03 05 11 06"}, Ok,
         "5", 2},
        {"count-one-too-high", {"C4 01 C1 00 01 02 11 05"}, MalformedData, nullptr, 0},
        {"count-one-too-high-in-blocks", {"C4 02 C1 00 00 00 00 01 00 02 01 03", "C4 02 C1 01 00 00 00 02 00 04 11 05 11 06"},
         MalformedData, nullptr, 0},
        {"broken-inside", {"C4 01 C1 00 01 02 11 05 06 00 01"}, MalformedData, nullptr, 0},
    };
    for (const Case& c : cases) {
        Reply r;
        int rc = Ok;
        for (const char* apdu : c.apdus)
            rc = feed(r, hex(apdu));
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(r.has_value(), c.value != nullptr) << c.name;
        if (c.value) {
            EXPECT_EQ(r.value().to_string(), c.value) << c.name;
        }
        EXPECT_EQ(r.ignored_bytes(), c.ignored) << c.name;
    }
}

TEST(Reply, three_hand_built_blocks_join_into_one_value)
{
    Reply r;
    ASSERT_EQ(feed(r, hex("C4 02 C1 00 00 00 00 01 00 05 09 0C 07 EA 0C")), Ok);
    EXPECT_EQ(r.more(), MoreData::Block);
    EXPECT_EQ(r.block_number(), 1u);
    ASSERT_EQ(feed(r, hex("C4 02 C1 00 00 00 00 02 00 05 0F 02 05 22 00")), Ok);
    EXPECT_EQ(r.more(), MoreData::Block);
    ASSERT_EQ(feed(r, hex("C4 02 C1 01 00 00 00 03 00 04 00 00 00 00")), Ok);
    EXPECT_FALSE(r.is_more_data());
    EXPECT_TRUE(r.complete());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().as_date_time().to_string(), "15.12.2026 05:34:00");
}

TEST(Reply, blocks_out_of_order_or_failing_are_errors)
{
    Reply r;
    ASSERT_EQ(feed(r, hex("C4 02 C1 00 00 00 00 01 00 02 01 01")), Ok);
    EXPECT_EQ(feed(r, hex("C4 02 C1 00 00 00 00 03 00 01 00")), BlockSequenceError);

    Reply r2;
    ASSERT_EQ(feed(r2, hex("C4 02 C1 00 00 00 00 01 00 02 01 01")), Ok);
    EXPECT_EQ(feed(r2, hex("C4 02 C1 01 00 00 00 02 01 0F")), LongGetAborted);

    Reply r3;
    EXPECT_EQ(feed(r3, hex("C4 02 C1 01 00 00 00 01 00 05 11")), MalformedData);  // length beyond the APDU
}

// The recorded two-block answer of vectors/get-block-transfer.txt.
TEST(Reply, recorded_block_transfer_yields_the_object_list)
{
    std::ifstream file(DLMS_VECTORS_DIR "/get-block-transfer.txt");
    ASSERT_TRUE(file.good());
    std::vector<Bytes> rx;
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("RX ", 0) == 0)
            rx.push_back(hex(line.substr(3)));
    ASSERT_EQ(rx.size(), 2u);

    Reply r;
    ASSERT_EQ(feed(r, rx[0]), Ok);
    EXPECT_EQ(r.more(), MoreData::Block);
    EXPECT_EQ(r.block_number(), 1u);
    ASSERT_EQ(feed(r, rx[1]), Ok);
    ASSERT_TRUE(r.complete());
    ASSERT_TRUE(r.has_value());
    const Value& list = r.value();
    ASSERT_EQ(list.type(), DataType::Array);
    ASSERT_EQ(list.items().size(), 0x18u);
    // First entry: class 15, version 2, logical name 0.0.40.0.0.255.
    const Value& first = list.items()[0];
    EXPECT_EQ(first.items()[0].as_int64(), 15);
    EXPECT_EQ(first.items()[1].as_int64(), 2);
    EXPECT_EQ(first.items()[2].to_string(), "00 00 28 00 00 FF");
    // Last entry: class 10, 0.0.12.0.0.255.
    EXPECT_EQ(list.items().back().items()[2].to_string(), "00 00 0C 00 00 FF");
    // Joined raw data re-encodes to itself.
    EXPECT_EQ(encode_value(list), r.block_data());
}

TEST(Reply, segments_join_before_the_apdu_is_read)
{
    Reply r;
    ASSERT_EQ(ReplyAssembler::take_segment(r, hex("E6 E7 00 C4 01 C1 00 09 0C 07 EA 0C"), true), Ok);
    EXPECT_EQ(r.more(), MoreData::Segment);
    ASSERT_EQ(ReplyAssembler::take_segment(r, hex("0F 02 05 22 00 00 00 00 00"), false), Ok);
    EXPECT_EQ(r.more(), MoreData::None);
    ASSERT_EQ(ReplyAssembler::take_apdu(r), Ok);
    EXPECT_EQ(r.value().as_date_time().to_string(), "15.12.2026 05:34:00");
}

TEST(Reply, endless_segments_stop_at_the_size_bound)
{
    Reply r;
    const Bytes chunk(2000, 0x00);
    int rc = Ok;
    for (int i = 0; i < 5000 && rc == Ok; ++i)
        rc = ReplyAssembler::take_segment(r, chunk, true);
    EXPECT_EQ(rc, LimitExceeded);
    EXPECT_LE(r.apdu().size(), ReplyAssembler::kMaxReplySize);
}

}  // namespace
