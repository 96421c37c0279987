#include <gtest/gtest.h>

#include "dlms/error.h"
#include "dlms/hdlc_link.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

HdlcFrame parse(const Bytes& wire)
{
    HdlcFrame f;
    std::size_t consumed = 0;
    EXPECT_EQ(parse_frame(wire, 0, f, consumed), ParseStatus::Frame);
    return f;
}

HdlcLink vector_link()
{
    return HdlcLink(HdlcAddress::client(16), HdlcAddress{1, 0, 1});
}

TEST(HdlcParameters, reads_the_recorded_ua_and_rejects_broken_lists)
{
    HdlcParameters p;
    ASSERT_EQ(parse_hdlc_parameters(hex("81 80 12 05 01 80 06 01 80 07 04 00 00 00 01 08 04 00 00 00 01"), p), Ok);
    EXPECT_EQ(p.max_info_tx, 128);
    EXPECT_EQ(p.max_info_rx, 128);
    EXPECT_EQ(p.window_tx, 1);
    EXPECT_EQ(p.window_rx, 1);

    ASSERT_EQ(parse_hdlc_parameters(hex("81 80 07 05 02 04 00 06 01 6E"), p), Ok);
    EXPECT_EQ(p.max_info_tx, 1024);
    EXPECT_EQ(p.max_info_rx, 110);

    const char* bad[] = {"80 80 00", "81 80 05 05 01", "81 80 03 05 05 00", "81", "81 80 03 05 01 00"};
    for (const char* b : bad)
        EXPECT_NE(parse_hdlc_parameters(hex(b), p), Ok) << b;
}

TEST(HdlcLink, bare_snrm_for_default_proposal_and_parameters_otherwise)
{
    HdlcLink link = vector_link();
    EXPECT_EQ(to_hex(link.snrm_frame(HdlcParameters())), "7E A0 07 03 21 93 0F 01 7E");
    HdlcParameters p;
    p.max_info_tx = p.max_info_rx = 110;
    // Built by hand from the parameter rule: 05 01 6E 06 01 6E 07 04 00 00 00 01 08 04 00 00 00 01.
    EXPECT_EQ(to_hex(link.snrm_frame(p)),
              "7E A0 1E 03 21 93 CD 3B 81 80 12 05 01 6E 06 01 6E 07 04 00 00 00 01 08 04 00 00 00 01 07 8E 7E");
}

TEST(HdlcLink, ua_negotiates_the_smaller_limits)
{
    HdlcLink link = vector_link();
    HdlcParameters proposal;
    proposal.max_info_tx = 200;
    proposal.max_info_rx = 100;
    (void)link.snrm_frame(proposal);
    // Meter: transmits up to 1024, receives up to 128.
    HdlcFrame ua;
    ua.control = control::UA;
    ua.info = hex("81 80 07 05 02 04 00 06 01 80");
    ASSERT_EQ(link.accept_ua(ua), Ok);
    EXPECT_EQ(link.parameters().max_info_tx, 128);
    EXPECT_EQ(link.parameters().max_info_rx, 100);

    HdlcFrame dm;
    dm.control = control::DM;
    EXPECT_EQ(link.accept_ua(dm), RejectedFrame);
}

TEST(HdlcLink, i_frame_sequence_matches_the_recorded_session)
{
    HdlcLink link = vector_link();
    (void)link.snrm_frame(HdlcParameters());
    ASSERT_EQ(link.accept_ua(parse(hex("7E A0 1E 21 03 73 C3 7A 81 80 12 05 01 80 06 01 80 07 04 00 00 00 01 08 04 "
                                       "00 00 00 01 53 3B 7E"))),
              Ok);
    auto frames = link.i_frames(hex("C0 01 C1 00 08 00 00 01 00 00 FF 02 00"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(parse(frames[0]).control, 0x10);
    ASSERT_EQ(link.accept_incoming(parse(hex("7E A0 15 21 03 30 49 CA E6 E7 00 C4 01 C1 00 06 00 00 27 10 C7 66 7E"))),
              Ok);
    EXPECT_EQ(link.receive_counter(), 1);
    frames = link.i_frames(hex("C0 01 C1 00 07 01 00 63 01 00 FF 07 00"));
    // Exactly the recorded "GET profile attribute 7" frame (control 32).
    EXPECT_EQ(to_hex(frames[0]), "7E A0 19 03 21 32 6F D8 E6 E6 00 C0 01 C1 00 07 01 00 63 01 00 FF 07 00 EC F7 7E");

    // A repeated frame from the meter (N(S) 0 again) is not in sequence.
    EXPECT_EQ(link.accept_incoming(parse(hex("7E A0 15 21 03 30 49 CA E6 E7 00 C4 01 C1 00 06 00 00 27 10 C7 66 7E"))),
              UnacceptableFrame);
}

TEST(HdlcLink, long_apdu_is_cut_to_max_info_with_segment_bits)
{
    HdlcLink link = vector_link();
    (void)link.snrm_frame(HdlcParameters());
    HdlcFrame ua;
    ua.control = control::UA;
    ASSERT_EQ(link.accept_ua(ua), Ok);
    link.set_max_info_tx(110);
    const Bytes apdu(250, 0x5A);
    const auto frames = link.i_frames(apdu);
    ASSERT_EQ(frames.size(), 3u);  // 3 + 250 bytes of information in 110-byte pieces
    Bytes joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const HdlcFrame f = parse(frames[i]);
        EXPECT_EQ(f.segmented, i + 1 < frames.size());
        EXPECT_EQ(f.send_sequence(), i);
        EXPECT_LE(f.info.size(), 110u);
        joined.insert(joined.end(), f.info.begin(), f.info.end());
    }
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 3), hex("E6 E6 00"));
    EXPECT_EQ(Bytes(joined.begin() + 3, joined.end()), apdu);
}

TEST(HdlcLink, rr_and_disc_frames)
{
    HdlcLink link = vector_link();
    link.set_counters(0, 2);
    EXPECT_EQ(to_hex(link.rr_frame()), "7E A0 07 03 21 51 11 E4 7E");
    EXPECT_EQ(to_hex(link.disc_frame()), "7E A0 07 03 21 53 03 C7 7E");
}

}  // namespace
