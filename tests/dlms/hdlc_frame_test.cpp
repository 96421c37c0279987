#include <gtest/gtest.h>

#include "dlms/crc16.h"
#include "dlms/error.h"
#include "dlms/hdlc_framer.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

// Whole frames recorded between an independent client and server (vectors/hdlc-session-high.txt).
const char* const kRecordedFrames[] = {
    "7E A0 07 03 21 93 0F 01 7E",
    "7E A0 1E 21 03 73 C3 7A 81 80 12 05 01 80 06 01 80 07 04 00 00 00 01 08 04 00 00 00 01 53 3B 7E",
    "7E A0 4C 03 21 10 3E 61 E6 E6 00 60 3E A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 "
    "02 AC 12 80 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1E "
    "5D FF FF 1B 0B 7E",
    "7E A0 19 03 21 54 5F DE E6 E6 00 C0 01 C1 00 08 00 00 01 00 00 FF 02 00 60 1A 7E",
    "7E A0 1E 21 03 74 7C 0E E6 E7 00 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00 E4 91 7E",
    "7E A0 15 21 03 52 5D 8A E6 E7 00 C4 01 C1 00 06 00 00 27 10 C7 66 7E",
};

TEST(Crc16, matches_the_check_value_and_recorded_fcs)
{
    // CRC-16/X-25 catalogue check value for "123456789".
    const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_x25(check), 0x906E);
    const Bytes snrm = hex("A0 07 03 21 93");
    EXPECT_EQ(crc16_x25(snrm), 0x010F);  // sent as 0F 01
}

struct AddressCase {
    const char* name;
    HdlcAddress address;
    const char* wire;
};

TEST(HdlcAddress, encodes_client_and_server_addresses_per_the_rule)
{
    const AddressCase cases[] = {
        {"client-16", HdlcAddress::client(16), "21"},
        {"client-32", HdlcAddress::client(32), "41"},
        {"client-48", HdlcAddress::client(48), "61"},
        {"server-1-byte", HdlcAddress{1, 0, 1}, "03"},
        {"logical-1-physical-17", HdlcAddress::server(1, 17), "02 23"},
        {"logical-1-physical-6484", HdlcAddress::server(1, 6484), "00 02 64 A9"},
        {"logical-1-physical-16380", HdlcAddress::server(1, 16380), "00 02 FE F9"},
        {"forced-4-bytes", HdlcAddress::server(1, 17, 4), "00 02 00 23"},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(c.address.encode(out)) << c.name;
        EXPECT_EQ(to_hex(out), c.wire) << c.name;
    }
    Bytes out;
    EXPECT_FALSE(HdlcAddress::client(200).encode(out));
    EXPECT_FALSE(HdlcAddress::server(1, 0x4000).encode(out));
}

TEST(HdlcFrame, snrm_example_encodes_byte_exact)
{
    HdlcFrame f;
    f.destination = HdlcAddress{1, 0, 1};
    f.source = HdlcAddress::client(16);
    f.control = control::SNRM;
    Bytes out;
    ASSERT_EQ(encode_frame(f, out), Ok);
    EXPECT_EQ(to_hex(out), "7E A0 07 03 21 93 0F 01 7E");
}

TEST(HdlcFrame, every_recorded_frame_parses_and_re_encodes_identically)
{
    for (const char* text : kRecordedFrames) {
        const Bytes wire = hex(text);
        HdlcFrame f;
        std::size_t consumed = 0;
        ASSERT_EQ(parse_frame(wire, 0, f, consumed), ParseStatus::Frame) << text;
        EXPECT_EQ(consumed, wire.size());
        Bytes again;
        ASSERT_EQ(encode_frame(f, again), Ok);
        EXPECT_EQ(again, wire) << text;
    }
}

TEST(HdlcFrame, parse_reads_addresses_control_and_info)
{
    const Bytes wire = hex(kRecordedFrames[4]);
    HdlcFrame f;
    std::size_t consumed = 0;
    ASSERT_EQ(parse_frame(wire, 0, f, consumed), ParseStatus::Frame);
    EXPECT_EQ(f.destination, HdlcAddress::client(16));
    EXPECT_EQ(f.source, (HdlcAddress{1, 0, 1}));
    EXPECT_EQ(f.kind(), FrameKind::I);
    EXPECT_EQ(f.send_sequence(), 2);
    EXPECT_EQ(f.receive_sequence(), 3);
    EXPECT_FALSE(f.segmented);
    EXPECT_EQ(to_hex(f.info), "E6 E7 00 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00");

    const Bytes seg = hex("7E A8 15 21 03 52 7D D0 E6 E7 00 C4 01 C1 00 09 0C 07 EA 0C 35 B7 7E");
    ASSERT_EQ(parse_frame(seg, 0, f, consumed), ParseStatus::Frame);
    EXPECT_TRUE(f.segmented);

    const Bytes four = hex("7E A0 0A 00 02 64 A9 61 93 E0 A3 7E");
    ASSERT_EQ(parse_frame(four, 0, f, consumed), ParseStatus::Frame);
    EXPECT_EQ(f.destination, HdlcAddress::server(1, 6484));
    EXPECT_EQ(f.source, HdlcAddress::client(48));
    EXPECT_EQ(f.kind(), FrameKind::SNRM);
}

TEST(HdlcFrame, control_kinds)
{
    const std::pair<uint8_t, FrameKind> cases[] = {
        {0x10, FrameKind::I}, {0x32, FrameKind::I}, {0x51, FrameKind::RR}, {0x31, FrameKind::RR},
        {0x55, FrameKind::RNR}, {0x93, FrameKind::SNRM}, {0x53, FrameKind::DISC}, {0x73, FrameKind::UA},
        {0x63, FrameKind::UA}, {0x1F, FrameKind::DM}, {0x97, FrameKind::FRMR}, {0x13, FrameKind::UI},
    };
    for (const auto& c : cases) {
        HdlcFrame f;
        f.control = c.first;
        EXPECT_EQ(f.kind(), c.second) << int(c.first);
    }
}

struct BadFrameCase {
    const char* name;
    const char* wire;
    ParseStatus expected;
};

TEST(HdlcFrame, truncated_corrupt_and_garbage_input)
{
    const BadFrameCase cases[] = {
        {"empty", "", ParseStatus::NeedMore},
        {"flag-only", "7E", ParseStatus::NeedMore},
        {"truncated", "7E A0 07 03 21 93 0F", ParseStatus::NeedMore},
        {"garbage-before-flag", "11 22 7E A0", ParseStatus::Discard},
        {"bad-fcs", "7E A0 07 03 21 93 0F 02 7E", ParseStatus::Discard},
        {"bad-hcs", "7E A0 15 21 03 52 5D 8B E6 E7 00 C4 01 C1 00 06 00 00 27 10 C7 66 7E", ParseStatus::Discard},
        {"no-closing-flag", "7E A0 07 03 21 93 0F 01 00", ParseStatus::Discard},
        {"length-too-small", "7E A0 03 03 21 93 7E", ParseStatus::Discard},
        {"not-format-type-3", "7E 80 07 03 21 93 0F 01 7E", ParseStatus::Discard},
        {"address-without-end-bit", "7E A0 0B 02 02 02 02 02 21 93 00 00 7E", ParseStatus::Discard},
    };
    for (const auto& c : cases) {
        HdlcFrame f;
        std::size_t consumed = 0;
        EXPECT_EQ(parse_frame(hex(c.wire), 0, f, consumed), c.expected) << c.name;
        if (c.expected == ParseStatus::Discard) {
            EXPECT_GT(consumed, 0u) << c.name;
        }
    }
}

TEST(HdlcFramer, cuts_stream_into_frames_and_resynchronises_on_the_next_flag)
{
    HdlcFramer framer;
    // Noise, a frame with a broken FCS, then two good frames sharing a flag, fed in pieces.
    const Bytes stream = hex("00 FF 7E A0 07 03 21 93 0F 02 7E A0 07 03 21 93 0F 01 7E A0 07 21 03 1F 6B E9 7E");
    std::vector<FrameKind> kinds;
    for (std::size_t i = 0; i < stream.size(); i += 5) {
        const std::size_t n = std::min<std::size_t>(5, stream.size() - i);
        framer.feed(stream.data() + i, n);
        HdlcFrame f;
        ParseStatus st;
        while ((st = framer.next(f)) != ParseStatus::NeedMore)
            if (st == ParseStatus::Frame)
                kinds.push_back(f.kind());
    }
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], FrameKind::SNRM);
    EXPECT_EQ(kinds[1], FrameKind::DM);
}

TEST(HdlcFramer, garbage_stream_stays_bounded)
{
    HdlcFramer framer;
    const Bytes noise(1000, 0x7E);
    for (int i = 0; i < 100; ++i) {
        framer.feed(noise);
        HdlcFrame f;
        while (framer.next(f) != ParseStatus::NeedMore) {
        }
    }
    EXPECT_LE(framer.buffered(), HdlcFramer::kMaxBuffered);
}

TEST(HdlcFrame, refuses_to_encode_oversized_frames)
{
    HdlcFrame f;
    f.destination = HdlcAddress{1, 0, 1};
    f.source = HdlcAddress::client(16);
    f.control = 0x10;
    f.info.assign(2100, 0);
    Bytes out;
    EXPECT_EQ(encode_frame(f, out), InvalidParameter);
}

}  // namespace
