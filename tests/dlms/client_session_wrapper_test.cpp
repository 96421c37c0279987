#include <gtest/gtest.h>

#include "dlms/client_session.h"
#include "dlms/cosem_clock.h"
#include "dlms/error.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

// The APDUs of vectors/hdlc-session-high.txt (an independent client and server), each behind a
// wrapper header written by hand: client wPort 16, meter wPort 1.
namespace wrapped {
const char* const Aarq =
    "00 01 00 10 00 01 00 40 60 3E A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 02 AC 12 80 "
    "10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1E 5D FF FF";
const char* const Aare =
    "00 01 00 01 00 10 00 51 61 4F A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 0E A7 03 02 01 "
    "00 88 02 07 80 89 07 60 85 74 05 08 02 02 AA 12 80 10 CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2 BE 10 04 "
    "0E 08 00 06 5F 1F 04 00 00 1E 5D 04 00 00 07";
const char* const Pass3 =
    "00 01 00 10 00 01 00 1F C3 01 C1 00 0F 00 00 28 00 00 FF 01 01 09 10 04 FA F7 6C AA C8 65 BF B2 CC D6 DA D5 76 "
    "D1 B3";
const char* const Pass4 =
    "00 01 00 01 00 10 00 18 C7 01 C1 00 01 00 09 10 BD E6 3D 4D 8B 81 8F 36 06 6D 60 FD 24 15 97 31";
const char* const GetClock = "00 01 00 10 00 01 00 0D C0 01 C1 00 08 00 00 01 00 00 FF 02 00";
const char* const ClockReply = "00 01 00 01 00 10 00 12 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00";
// The same reply sent to client wPort 32, and from meter wPort 2.
const char* const ClockReplyOtherClient = "00 01 00 01 00 20 00 12 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00";
const char* const ClockReplyOtherDevice = "00 01 00 02 00 10 00 12 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00";
}  // namespace wrapped

SessionSettings wrapper_settings()
{
    SessionSettings s;
    s.client_address = 16;
    s.authentication = Authentication::High;
    s.password = hex("47 75 72 75 78");
    s.client_challenge = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    s.initiate.conformance = 0x001E5D;
    s.framing = Framing::Wrapper;
    return s;
}

int feed_wrapped(ClientSession& session, const char* frame, Reply& reply)
{
    Bytes rx = hex(frame);
    return session.receive(rx, reply);
}

std::string only_frame(const Frames& frames)
{
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? std::string() : to_hex(frames.front());
}

void login_wrapped(ClientSession& s)
{
    Reply r;
    Frames out;
    ASSERT_FALSE(s.needs_link_setup());
    ASSERT_EQ(s.aarq_request(out), Ok);
    ASSERT_EQ(only_frame(out), wrapped::Aarq);
    ASSERT_EQ(feed_wrapped(s, wrapped::Aare, r), Ok);
    ASSERT_EQ(s.parse_aare(r), Ok);
    ASSERT_TRUE(s.hls_required());
    r.clear();
    ASSERT_EQ(s.hls_pass3_request(out), Ok);
    ASSERT_EQ(only_frame(out), wrapped::Pass3);
    ASSERT_EQ(feed_wrapped(s, wrapped::Pass4, r), Ok);
    ASSERT_EQ(s.parse_hls_pass4(r), Ok);
}

TEST(ClientSessionWrapper, recorded_high_login_and_get_travel_behind_wrapper_headers)
{
    ClientSession s(wrapper_settings());
    login_wrapped(s);
    ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
    Frames out;
    ASSERT_EQ(s.get_request(clock, 2, out), Ok);
    EXPECT_EQ(only_frame(out), wrapped::GetClock);
    Reply r;
    ASSERT_EQ(feed_wrapped(s, wrapped::ClockReply, r), Ok);
    ASSERT_TRUE(r.complete());
    EXPECT_FALSE(r.is_more_data());
    ASSERT_EQ(s.update_object(clock, 2, r), Ok);
}

TEST(ClientSessionWrapper, has_no_link_to_open_or_close)
{
    ClientSession s(wrapper_settings());
    EXPECT_TRUE(s.snrm_request().empty());
    EXPECT_TRUE(s.disconnect_request().empty());
    Frames out;
    EXPECT_EQ(s.aarq_request(out), Ok);
}

TEST(ClientSessionWrapper, reply_split_across_reads_waits_for_its_last_byte)
{
    ClientSession s(wrapper_settings());
    login_wrapped(s);
    ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
    Frames out;
    ASSERT_EQ(s.get_request(clock, 2, out), Ok);
    const Bytes whole = hex(wrapped::ClockReply);
    Bytes buffer(whole.begin(), whole.end() - 1);
    Reply r;
    EXPECT_EQ(s.receive(buffer, r), Incomplete);
    buffer.push_back(whole.back());
    EXPECT_EQ(s.receive(buffer, r), Ok);
}

struct WrongReplyCase {
    const char* name;
    const char* bytes;
    int result;
};

TEST(ClientSessionWrapper, replies_for_other_wports_or_with_bad_headers_are_refused)
{
    const WrongReplyCase cases[] = {
        {"other-client-wport", wrapped::ClockReplyOtherClient, UnacceptableFrame},
        {"other-meter-wport", wrapped::ClockReplyOtherDevice, UnacceptableFrame},
        {"wrong-version", "00 02 00 01 00 10 00 02 C4 01", MalformedData},
        {"zero-length", "00 01 00 01 00 10 00 00", MalformedData},
        // Above the 0x0400 of the recorded AARE: refused from the header, nothing waited for.
        {"oversize-header-only", "00 01 00 01 00 10 04 01", MalformedData},
    };
    for (const auto& c : cases) {
        ClientSession s(wrapper_settings());
        login_wrapped(s);
        ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
        Frames out;
        ASSERT_EQ(s.get_request(clock, 2, out), Ok) << c.name;
        Reply r;
        EXPECT_EQ(feed_wrapped(s, c.bytes, r), c.result) << c.name;
    }
}

TEST(ClientSessionWrapper, request_above_the_meters_pdu_size_is_not_sent)
{
    // The recorded AARE states a server max PDU of 0x0400; the wrapper has no segments to cut.
    ClientSession s(wrapper_settings());
    login_wrapped(s);
    ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
    Frames out;
    EXPECT_EQ(s.set_request(clock, 2, Value::octet_string(Bytes(0x0400, 0xAA)), out), LimitExceeded);
    EXPECT_TRUE(out.empty());
}

}  // namespace
