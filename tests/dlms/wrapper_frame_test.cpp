#include <gtest/gtest.h>

#include "dlms/error.h"
#include "dlms/wrapper_frame.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

// The APDUs are those of vectors/hdlc-session-high.txt (an independent client and server); the
// 8-byte headers are written by hand from the wrapper rule: version 0001, source wPort,
// destination wPort, APDU length, big-endian. Client wPort 16, meter wPort 1.
const char* const kWrappedGetClock = "00 01 00 10 00 01 00 0D C0 01 C1 00 08 00 00 01 00 00 FF 02 00";
const char* const kWrappedClockReply =
    "00 01 00 01 00 10 00 12 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00";

struct WholeFrameCase {
    const char* name;
    const char* bytes;
    std::size_t max_apdu;
    WrapperFault fault;
    uint16_t source;
    uint16_t destination;
    std::size_t apdu_size;
};

TEST(WrapperFrame, whole_frames_are_taken_or_refused_by_header_and_length)
{
    const WholeFrameCase cases[] = {
        {"get-request", kWrappedGetClock, 0, WrapperFault::None, 16, 1, 13},
        {"get-reply", kWrappedClockReply, 0xFFFF, WrapperFault::None, 1, 16, 18},
        {"apdu-exactly-at-the-bound", kWrappedClockReply, 18, WrapperFault::None, 1, 16, 18},
        {"empty", "", 0, WrapperFault::ShortHeader, 0, 0, 0},
        {"short-header", "00 01 00 10 00 01 00", 0, WrapperFault::ShortHeader, 0, 0, 0},
        {"wrong-version-0", "00 00 00 10 00 01 00 01 C0", 0, WrapperFault::WrongVersion, 0, 0, 0},
        {"wrong-version-2", "00 02 00 10 00 01 00 01 C0", 0, WrapperFault::WrongVersion, 0, 0, 0},
        {"hdlc-instead", "7E A0 07 03 21 93 0F 01 7E", 0, WrapperFault::WrongVersion, 0, 0, 0},
        {"zero-length", "00 01 00 10 00 01 00 00", 0, WrapperFault::EmptyApdu, 0, 0, 0},
        {"length-above-bytes", "00 01 00 10 00 01 00 0E C0 01 C1 00 08 00 00 01 00 00 FF 02 00", 0,
         WrapperFault::LengthMismatch, 0, 0, 0},
        {"length-below-bytes", "00 01 00 10 00 01 00 0C C0 01 C1 00 08 00 00 01 00 00 FF 02 00", 0,
         WrapperFault::LengthMismatch, 0, 0, 0},
        {"oversize", kWrappedClockReply, 17, WrapperFault::Oversize, 0, 0, 0},
        {"oversize-announced-only", "00 01 00 01 00 10 FF FF", 0x0400, WrapperFault::Oversize, 0, 0, 0},
    };
    for (const auto& c : cases) {
        WrapperFrame frame;
        EXPECT_EQ(parse_wrapper_frame(hex(c.bytes), c.max_apdu, frame), c.fault) << c.name;
        if (c.fault != WrapperFault::None)
            continue;
        EXPECT_EQ(frame.source, c.source) << c.name;
        EXPECT_EQ(frame.destination, c.destination) << c.name;
        EXPECT_EQ(frame.apdu.size(), c.apdu_size) << c.name;
    }
}

struct StreamCase {
    const char* name;
    const char* bytes;
    std::size_t max_apdu;
    std::vector<ParseStatus> steps;  // what next() answers, in order, after all bytes are fed
    WrapperFault fault;
    std::size_t left;                // bytes still buffered at the end
};

TEST(WrapperFramer, cuts_a_stream_into_frames_and_refuses_what_cannot_be_framed)
{
    using S = ParseStatus;
    const StreamCase cases[] = {
        {"one-frame", kWrappedClockReply, 0xFFFF, {S::Frame, S::NeedMore}, WrapperFault::None, 0},
        {"two-frames-back-to-back",
         "00 01 00 01 00 10 00 12 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00 "
         "00 01 00 01 00 10 00 08 C4 01 C1 00 06 00 00 27",
         0xFFFF, {S::Frame, S::Frame, S::NeedMore}, WrapperFault::None, 0},
        {"short-header-waits", "00 01 00 01 00", 0xFFFF, {S::NeedMore}, WrapperFault::None, 5},
        {"truncated-apdu-waits", "00 01 00 01 00 10 00 12 C4 01 C1", 0xFFFF, {S::NeedMore}, WrapperFault::None, 11},
        {"frame-then-start-of-next", "00 01 00 01 00 10 00 02 C4 01 00 01 00", 0xFFFF, {S::Frame, S::NeedMore},
         WrapperFault::None, 3},
        {"wrong-version", "00 02 00 01 00 10 00 02 C4 01", 0xFFFF, {S::Discard, S::NeedMore},
         WrapperFault::WrongVersion, 0},
        {"zero-length", "00 01 00 01 00 10 00 00 C4 01", 0xFFFF, {S::Discard, S::NeedMore}, WrapperFault::EmptyApdu,
         0},
        {"oversize-from-the-header", "00 01 00 01 00 10 08 00", 0x0400, {S::Discard, S::NeedMore},
         WrapperFault::Oversize, 0},
        {"good-then-wrong-version", "00 01 00 01 00 10 00 02 C4 01 01 01 00 01 00 10 00 02 C4 01", 0xFFFF,
         {S::Frame, S::Discard, S::NeedMore}, WrapperFault::WrongVersion, 0},
    };
    for (const auto& c : cases) {
        WrapperFramer framer(c.max_apdu);
        framer.feed(hex(c.bytes));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            WrapperFrame frame;
            EXPECT_EQ(framer.next(frame), c.steps[i]) << c.name << " step " << i;
        }
        EXPECT_EQ(framer.fault(), c.fault) << c.name;
        EXPECT_EQ(framer.buffered(), c.left) << c.name;
    }
}

TEST(WrapperFramer, frame_fed_byte_by_byte_is_the_same_frame)
{
    const Bytes whole = hex(kWrappedClockReply);
    WrapperFramer framer;
    WrapperFrame frame;
    Bytes raw;
    for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        framer.feed(&whole[i], 1);
        ASSERT_EQ(framer.next(frame, raw), ParseStatus::NeedMore) << i;
    }
    framer.feed(&whole.back(), 1);
    ASSERT_EQ(framer.next(frame, raw), ParseStatus::Frame);
    EXPECT_EQ(raw, whole);
    EXPECT_EQ(to_hex(frame.apdu), "C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00");
}

TEST(WrapperFramer, after_a_refusal_nothing_more_is_framed_until_cleared)
{
    WrapperFramer framer;
    framer.feed(hex("00 03 00 01 00 10 00 01 C4"));
    WrapperFrame frame;
    ASSERT_EQ(framer.next(frame), ParseStatus::Discard);
    framer.feed(hex(kWrappedClockReply));
    EXPECT_EQ(framer.next(frame), ParseStatus::NeedMore);
    EXPECT_EQ(framer.buffered(), 0u);
    framer.clear();
    framer.feed(hex(kWrappedClockReply));
    EXPECT_EQ(framer.next(frame), ParseStatus::Frame);
}

TEST(WrapperFrame, encoding_puts_the_header_the_rule_gives)
{
    Bytes out;
    ASSERT_EQ(encode_wrapper_frame(WrapperFrame{16, 1, hex("C0 01 C1 00 08 00 00 01 00 00 FF 02 00")}, out), Ok);
    EXPECT_EQ(to_hex(out), kWrappedGetClock);
    EXPECT_EQ(encode_wrapper_frame(WrapperFrame{16, 1, Bytes()}, out), InvalidParameter);
    EXPECT_EQ(encode_wrapper_frame(WrapperFrame{16, 1, Bytes(0x10000, 0)}, out), InvalidParameter);
}

}  // namespace
