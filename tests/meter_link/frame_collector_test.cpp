// Frame collection from a byte stream: the delivery rule for well-formed frames, and
// resynchronisation after noise, lost bytes and broken frames.
#include "hdlc_frame_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Recorded frames (SNRM and UA of an association between an independent client and server).
const QByteArray kSnrm = QByteArray::fromHex("7EA0070321930F017E");
const QByteArray kUa = QByteArray::fromHex("7EA01E210373C37A818012050180060180070400000001080400000001533B7E");

std::vector<QByteArray> feed(const std::vector<QByteArray>& chunks, HdlcFrameCollector& c)
{
    std::vector<QByteArray> frames;
    for (const QByteArray& chunk : chunks) {
        c.append(chunk);
        QByteArray f;
        while (c.next(f))
            frames.push_back(f);
    }
    return frames;
}

struct Case {
    const char* name;
    std::vector<QByteArray> chunks;
    std::vector<QByteArray> expected;
};

class FrameCollection : public ::testing::TestWithParam<Case> {};

TEST_P(FrameCollection, delivers_exactly_the_well_formed_frames)
{
    HdlcFrameCollector c;
    const std::vector<QByteArray> frames = feed(GetParam().chunks, c);
    ASSERT_EQ(frames.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].toHex(' '), GetParam().expected[i].toHex(' ')) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameCollection,
    ::testing::Values(
        Case{"whole_frame", {kSnrm}, {kSnrm}},
        Case{"split_after_four_bytes_is_delivered_once", {kSnrm.left(4), kSnrm.mid(4)}, {kSnrm}},
        Case{"byte_by_byte", [] {
                 std::vector<QByteArray> v;
                 for (char b : kUa)
                     v.push_back(QByteArray(1, b));
                 return v;
             }(),
             {kUa}},
        Case{"noise_before_the_frame_is_skipped", {QByteArray::fromHex("55") + kSnrm}, {kSnrm}},
        Case{"noise_with_flags_before_the_frame", {QByteArray::fromHex("7E127E00A0") + kSnrm}, {kSnrm}},
        Case{"two_frames_in_one_chunk", {kSnrm + kUa}, {kSnrm, kUa}},
        Case{"shared_flag_between_frames", {kSnrm + kUa.mid(1)}, {kSnrm, kUa}},
        Case{"length_says_7_and_9_bytes_end_in_a_flag", {QByteArray::fromHex("7EA00703219300007E")},
             {QByteArray::fromHex("7EA00703219300007E")}},
        Case{"length_says_7_but_10_bytes_end_in_a_flag", {QByteArray::fromHex("7EA0070321930000117E")}, {}},
        // A cut frame holds back what follows until its declared length has arrived.
        Case{"truncated_frame_then_whole_ones", {kUa.left(12), kSnrm, kSnrm, kSnrm}, {kSnrm, kSnrm, kSnrm}},
        Case{"flag_in_noise_with_a_header_that_does_not_check", {QByteArray::fromHex("7EA7FF0321100000") + kSnrm}, {kSnrm}},
        Case{"address_of_three_bytes", {QByteArray::fromHex("7EA00C0202032110000000007E") + kSnrm}, {kSnrm}},
        Case{"format_that_is_no_hdlc_type_3", {QByteArray::fromHex("7EB0070321930F017E") + kSnrm}, {kSnrm}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FrameCollection, garbage_without_a_frame_never_grows_the_buffer)
{
    HdlcFrameCollector c;
    QByteArray noise;
    for (int i = 0; i < 10000; ++i)
        noise.append(static_cast<char>((i * 37) % 251 == 0x7E ? 0x11 : (i * 37) % 251));
    c.append(noise);
    QByteArray f;
    EXPECT_FALSE(c.next(f));
    EXPECT_EQ(c.buffered(), 0);
}

TEST(FrameCollection, flags_in_noise_keep_at_most_one_frame_length_buffered)
{
    HdlcFrameCollector c;
    // Every flag opens a maximal frame (length 2047) that never closes.
    for (int round = 0; round < 50; ++round) {
        c.append(QByteArray::fromHex("7EA7FF") + QByteArray(500, '\x11'));
        QByteArray f;
        EXPECT_FALSE(c.next(f));
        EXPECT_LE(c.buffered(), 2049 + 503);
    }
}

TEST(FrameCollection, clear_drops_a_partial_frame)
{
    HdlcFrameCollector c;
    c.append(kUa.left(10));
    c.clear();
    c.append(kSnrm);
    QByteArray f;
    ASSERT_TRUE(c.next(f));
    EXPECT_EQ(f, kSnrm);
}

}  // namespace
