#include <gtest/gtest.h>

#include <fstream>

#include "dlms/client_session.h"
#include "dlms/cosem_clock.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "dlms/hdlc_frame.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

// Frames of vectors/hdlc-session-high.txt.
namespace rec {
const char* const Snrm = "7E A0 07 03 21 93 0F 01 7E";
const char* const Ua = "7E A0 1E 21 03 73 C3 7A 81 80 12 05 01 80 06 01 80 07 04 00 00 00 01 08 04 00 00 00 01 53 3B 7E";
const char* const Aarq =
    "7E A0 4C 03 21 10 3E 61 E6 E6 00 60 3E A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 02 "
    "AC 12 80 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1E 5D FF "
    "FF 1B 0B 7E";
const char* const Aare =
    "7E A0 5D 21 03 30 26 39 E6 E7 00 61 4F A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 0E A7 "
    "03 02 01 00 88 02 07 80 89 07 60 85 74 05 08 02 02 AA 12 80 10 CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2 "
    "BE 10 04 0E 08 00 06 5F 1F 04 00 00 1E 5D 04 00 00 07 97 64 7E";
const char* const Pass3 =
    "7E A0 2B 03 21 32 EB AD E6 E6 00 C3 01 C1 00 0F 00 00 28 00 00 FF 01 01 09 10 04 FA F7 6C AA C8 65 BF B2 CC D6 "
    "DA D5 76 D1 B3 6E EF 7E";
const char* const Pass4 =
    "7E A0 24 21 03 52 14 DA E6 E7 00 C7 01 C1 00 01 00 09 10 BD E6 3D 4D 8B 81 8F 36 06 6D 60 FD 24 15 97 31 F3 0A "
    "7E";
const char* const GetClock = "7E A0 19 03 21 54 5F DE E6 E6 00 C0 01 C1 00 08 00 00 01 00 00 FF 02 00 60 1A 7E";
const char* const ClockReply =
    "7E A0 1E 21 03 74 7C 0E E6 E7 00 C4 01 C1 00 09 0C 07 EA 0C 0F 02 05 22 00 00 00 00 00 E4 91 7E";
const char* const GetCapture = "7E A0 19 03 21 BA 2F D0 E6 E6 00 C0 01 C1 00 07 01 00 63 01 00 FF 03 00 8C 90 7E";
const char* const CaptureReply =
    "7E A0 36 21 03 DA 83 28 E6 E7 00 C4 01 C1 00 01 02 02 04 12 00 08 09 06 00 00 01 00 00 FF 0F 02 12 00 00 02 04 "
    "12 00 03 09 06 01 01 15 19 00 FF 0F 02 12 00 00 D6 08 7E";
const char* const GetEntries = "7E A0 19 03 21 32 6F D8 E6 E6 00 C0 01 C1 00 07 01 00 63 01 00 FF 07 00 EC F7 7E";
const char* const EntriesReply = "7E A0 15 21 03 52 5D 8A E6 E7 00 C4 01 C1 00 06 00 00 27 10 C7 66 7E";
const char* const GetByEntry =
    "7E A0 2C 03 21 BA 8A F2 E6 E6 00 C0 01 C1 00 07 01 00 63 01 00 FF 02 01 02 02 04 06 00 00 27 0E 06 00 00 27 10 "
    "12 00 01 12 00 00 38 F3 7E";
const char* const ByEntryReply =
    "7E A0 3C 21 03 DA 2D F4 E6 E7 00 C4 01 C1 00 01 02 02 02 09 0C 07 EA 0C 0F 07 04 00 00 FF 80 00 00 05 00 00 27 "
    "0F 02 02 09 0C 07 EA 0C 0F 07 05 00 00 FF 80 00 00 05 00 00 27 10 D7 12 7E";
}  // namespace rec

// Hand-built frames (addresses, control and CRC worked out independently of this stack).
namespace fx {
const char* const UaNoInfo = "7E A0 07 21 03 73 01 40 7E";
const char* const AareNone =
    "7E A0 37 21 03 30 6C 7C E6 E7 00 61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE "
    "10 04 0E 08 00 06 5F 1F 04 00 00 1E 5D 04 00 00 07 C2 67 7E";
const char* const AareRejectedContext =
    "7E A0 2D 21 03 30 63 63 E6 E7 00 61 1F A1 09 06 07 60 85 74 05 08 01 02 A2 03 02 01 01 A3 05 A1 03 02 01 02 BE "
    "06 04 04 0E 01 06 00 79 AF 7E";
const char* const GetClock = "7E A0 19 03 21 32 6F D8 E6 E6 00 C0 01 C1 00 08 00 00 01 00 00 FF 02 00 60 1A 7E";
const char* const Seg1 = "7E A8 15 21 03 52 7D D0 E6 E7 00 C4 01 C1 00 09 0C 07 EA 0C 35 B7 7E";
const char* const Seg2 = "7E A0 12 21 03 54 4A B8 0F 02 05 22 00 00 00 00 00 06 EF 7E";
const char* const Rr2 = "7E A0 07 03 21 51 11 E4 7E";
const char* const Blk1 = "7E A0 1B 21 03 52 1F 24 E6 E7 00 C4 02 C1 00 00 00 00 01 00 05 09 0C 07 EA 0C 90 9E 7E";
const char* const Next1 = "7E A0 13 03 21 54 F1 02 E6 E6 00 C0 02 C1 00 00 00 01 51 BE 7E";
const char* const Blk2 = "7E A0 1B 21 03 74 2B 60 E6 E7 00 C4 02 C1 00 00 00 00 02 00 05 0F 02 05 22 00 24 FA 7E";
const char* const Next2 = "7E A0 13 03 21 76 E1 00 E6 E6 00 C0 02 C1 00 00 00 02 CA 8C 7E";
const char* const Blk3 = "7E A0 1A 21 03 96 8C B8 E6 E7 00 C4 02 C1 01 00 00 00 03 00 04 00 00 00 00 43 B6 7E";
const char* const Pass4Wrong =
    "7E A0 24 21 03 52 14 DA E6 E7 00 C7 01 C1 00 01 00 09 10 BD E6 3D 4D 8B 81 8F 36 06 6D 60 FD 24 15 97 32 68 38 "
    "7E";
const char* const Pass4Empty = "7E A0 11 21 03 52 B1 F8 E6 E7 00 C7 01 C1 00 00 FC B4 7E";
const char* const Pass4Refused = "7E A0 11 21 03 52 B1 F8 E6 E7 00 C7 01 C1 0B 00 54 50 7E";
const char* const OtherClientUa = "7E A0 07 41 03 73 4C 45 7E";
const char* const Disc = "7E A0 07 03 21 53 03 C7 7E";
const char* const Dm = "7E A0 07 21 03 1F 6B E9 7E";
const char* const MeterRr = "7E A0 07 21 03 31 17 21 7E";
const char* const MeterRr0 = "7E A0 07 21 03 11 15 00 7E";
const char* const MeterRr2 = "7E A0 07 21 03 51 11 42 7E";
const char* const PollRr0 = "7E A0 07 03 21 11 15 A6 7E";
const char* const PollRr1 = "7E A0 07 03 21 31 17 87 7E";
}  // namespace fx

SessionSettings recorded_settings(Authentication auth)
{
    SessionSettings s;
    s.client_address = 16;
    s.server_logical = 1;
    s.server_address_size = 1;
    s.authentication = auth;
    s.password = hex("47 75 72 75 78");
    s.client_challenge = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    s.initiate.conformance = 0x001E5D;
    return s;
}

int feed(ClientSession& session, const char* frame, Reply& reply)
{
    Bytes rx = hex(frame);
    return session.receive(rx, reply);
}

std::string single(const Frames& frames)
{
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? std::string() : to_hex(frames.front());
}

void login_high(ClientSession& s)
{
    Reply r;
    Frames out;
    ASSERT_EQ(to_hex(s.snrm_request()), rec::Snrm);
    ASSERT_EQ(feed(s, rec::Ua, r), Ok);
    ASSERT_EQ(s.parse_ua(r), Ok);
    r.clear();
    ASSERT_EQ(s.aarq_request(out), Ok);
    ASSERT_EQ(single(out), rec::Aarq);
    ASSERT_EQ(feed(s, rec::Aare, r), Ok);
    ASSERT_EQ(s.parse_aare(r), Ok);
    ASSERT_TRUE(s.hls_required());
    r.clear();
    ASSERT_EQ(s.hls_pass3_request(out), Ok);
    ASSERT_EQ(single(out), rec::Pass3);
}

void login_none(ClientSession& s)
{
    Reply r;
    Frames out;
    (void)s.snrm_request();
    ASSERT_EQ(feed(s, fx::UaNoInfo, r), Ok);
    ASSERT_EQ(s.parse_ua(r), Ok);
    r.clear();
    ASSERT_EQ(s.aarq_request(out), Ok);
    ASSERT_EQ(feed(s, fx::AareNone, r), Ok);
    ASSERT_EQ(s.parse_aare(r), Ok);
    ASSERT_EQ(s.state(), SessionState::Associated);
}

TEST(ClientSession, replays_the_recorded_high_association_and_gets_byte_exact)
{
    ClientSession s(recorded_settings(Authentication::High));
    login_high(s);
    Reply r;
    ASSERT_EQ(feed(s, rec::Pass4, r), Ok);
    ASSERT_EQ(s.parse_hls_pass4(r), Ok);
    EXPECT_EQ(s.state(), SessionState::Associated);
    EXPECT_EQ(s.aare().initiate.max_pdu, 0x0400);

    ClockObject clock;
    Frames out;
    r.clear();
    ASSERT_EQ(s.get_request(clock, 2, out), Ok);
    EXPECT_EQ(single(out), rec::GetClock);
    ASSERT_EQ(feed(s, rec::ClockReply, r), Ok);
    EXPECT_EQ(r.command(), 0xC4);
    ASSERT_EQ(s.update_object(clock, 2, r), Ok);
    EXPECT_EQ(clock.time().to_string(), "15.12.2026 05:34:00");

    // The later exchanges were recorded on other connections: align the counters to each.
    auto* profile = static_cast<ProfileGenericObject*>(s.objects().add(create_object(7, "1.0.99.1.0.255")));
    ASSERT_NE(profile, nullptr);
    s.link().set_counters(5, 5);
    r.clear();
    ASSERT_EQ(s.get_request(*profile, 3, out), Ok);
    EXPECT_EQ(single(out), rec::GetCapture);
    ASSERT_EQ(feed(s, rec::CaptureReply, r), Ok);
    ASSERT_EQ(s.update_object(*profile, 3, r), Ok);
    ASSERT_EQ(profile->capture_objects().size(), 2u);
    EXPECT_EQ(profile->capture_objects()[1].logical_name.to_string(), "1.1.21.25.0.255");

    s.link().set_counters(1, 1);
    r.clear();
    ASSERT_EQ(s.get_request(*profile, 7, out), Ok);
    EXPECT_EQ(single(out), rec::GetEntries);
    ASSERT_EQ(feed(s, rec::EntriesReply, r), Ok);
    ASSERT_EQ(s.update_object(*profile, 7, r), Ok);
    EXPECT_EQ(profile->entries_in_use(), 10000u);

    s.link().set_counters(5, 5);
    r.clear();
    ASSERT_EQ(s.get_request(*profile, 2, EntrySelector::from_count(9998, 3), out), Ok);
    EXPECT_EQ(single(out), rec::GetByEntry);
    ASSERT_EQ(feed(s, rec::ByEntryReply, r), Ok);
    ASSERT_EQ(s.update_object(*profile, 2, std::move(r)), Ok);
    ASSERT_EQ(profile->buffer().size(), 2u);
    EXPECT_EQ(profile->buffer()[0][0].type(), DataType::DateTime);
    EXPECT_EQ(ProfileGenericObject::row_texts(profile->buffer()[0]),
              (std::vector<std::string>{"15.12.2026 04:00:00", "9999"}));
    EXPECT_EQ(ProfileGenericObject::row_texts(profile->buffer()[1]),
              (std::vector<std::string>{"15.12.2026 05:00:00", "10000"}));
}

// A link opened on the all-station address goes on with the station that answered the SNRM: the
// recorded meter answers from its own address (03), and the AARQ goes there, byte for byte.
TEST(ClientSession, link_to_the_all_station_address_goes_on_with_the_station_that_answered)
{
    for (const bool learn : {true, false}) {
        SessionSettings settings = recorded_settings(Authentication::High);
        settings.server_physical = 0x3FFF;
        settings.server_address_size = 4;
        settings.learn_server_address = learn;
        ClientSession s(settings);
        Reply r;
        (void)s.snrm_request();
        if (!learn) {
            EXPECT_EQ(feed(s, rec::Ua, r), Incomplete);  // not the station asked
            continue;
        }
        ASSERT_EQ(feed(s, rec::Ua, r), Ok);
        ASSERT_EQ(s.parse_ua(r), Ok);
        Frames out;
        ASSERT_EQ(s.aarq_request(out), Ok);
        EXPECT_EQ(single(out), rec::Aarq);
    }
}

TEST(ClientSession, wrong_missing_or_refused_f_ctos_is_an_authentication_failure)
{
    {
        ClientSession s(recorded_settings(Authentication::High));
        login_high(s);
        Reply r;
        ASSERT_EQ(feed(s, fx::Pass4Wrong, r), Ok);
        EXPECT_EQ(s.parse_hls_pass4(r), AuthenticationFailed);
        EXPECT_NE(s.state(), SessionState::Associated);
    }
    {
        ClientSession s(recorded_settings(Authentication::High));
        login_high(s);
        Reply r;
        ASSERT_EQ(feed(s, fx::Pass4Empty, r), Ok);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(s.parse_hls_pass4(r), AuthenticationFailed);
    }
    {
        ClientSession s(recorded_settings(Authentication::High));
        login_high(s);
        Reply r;
        EXPECT_EQ(feed(s, fx::Pass4Refused, r), AuthenticationFailed);
        EXPECT_EQ(s.parse_hls_pass4(r), AuthenticationFailed);
        Frames out;
        ClockObject clock;
        EXPECT_EQ(s.get_request(clock, 2, out), WrongState);
    }
}

TEST(ClientSession, association_refused_for_logical_name_referencing_gives_276)
{
    ClientSession s(recorded_settings(Authentication::None));
    Reply r;
    Frames out;
    (void)s.snrm_request();
    ASSERT_EQ(feed(s, fx::UaNoInfo, r), Ok);
    ASSERT_EQ(s.parse_ua(r), Ok);
    r.clear();
    ASSERT_EQ(s.aarq_request(out), Ok);
    ASSERT_EQ(feed(s, fx::AareRejectedContext, r), Ok);
    EXPECT_EQ(s.parse_aare(r), LogicalNameReferencingRefused);
    EXPECT_EQ(s.parse_aare(r), 276);
}

TEST(ClientSession, hdlc_segmented_answer_is_fetched_with_rr)
{
    ClientSession s(recorded_settings(Authentication::None));
    login_none(s);
    ClockObject clock;
    Frames out;
    Reply r;
    ASSERT_EQ(s.get_request(clock, 2, out), Ok);
    EXPECT_EQ(single(out), fx::GetClock);
    ASSERT_EQ(feed(s, fx::Seg1, r), Ok);
    ASSERT_EQ(r.more(), MoreData::Segment);
    Bytes next;
    ASSERT_EQ(s.next_request(r, next), Ok);
    EXPECT_EQ(to_hex(next), fx::Rr2);
    ASSERT_EQ(feed(s, fx::Seg2, r), Ok);
    EXPECT_FALSE(r.is_more_data());
    ASSERT_EQ(s.update_object(clock, 2, r), Ok);
    EXPECT_EQ(clock.time().to_string(), "15.12.2026 05:34:00");
}

TEST(ClientSession, block_answer_is_fetched_with_get_next)
{
    ClientSession s(recorded_settings(Authentication::None));
    login_none(s);
    ClockObject clock;
    Frames out;
    Reply r;
    Bytes next;
    ASSERT_EQ(s.get_request(clock, 2, out), Ok);
    ASSERT_EQ(feed(s, fx::Blk1, r), Ok);
    ASSERT_EQ(r.more(), MoreData::Block);
    ASSERT_EQ(s.next_request(r, next), Ok);
    EXPECT_EQ(to_hex(next), fx::Next1);
    ASSERT_EQ(feed(s, fx::Blk2, r), Ok);
    ASSERT_EQ(s.next_request(r, next), Ok);
    EXPECT_EQ(to_hex(next), fx::Next2);
    ASSERT_EQ(feed(s, fx::Blk3, r), Ok);
    EXPECT_FALSE(r.is_more_data());
    ASSERT_EQ(s.update_object(clock, 2, r), Ok);
    EXPECT_EQ(clock.time().to_string(), "15.12.2026 05:34:00");
}

// The APDU on the first line of a vector file that starts with `prefix` ("TX " or "RX ").
Bytes vector_apdu(const std::string& file, const std::string& prefix)
{
    std::ifstream in(std::string(DLMS_VECTORS_DIR) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return hex(line.substr(prefix.size()));
    ADD_FAILURE() << "no " << prefix << "line in " << file;
    return {};
}

// vectors/get-range-count-mismatch.txt: the range read goes out byte for byte as recorded; the
// answer declares 4 entries and carries a fifth. The 4 declared rows are used, 21 bytes ignored.
TEST(ClientSession, recorded_range_answer_with_an_undeclared_entry_gives_the_declared_rows)
{
    const Bytes tx = vector_apdu("get-range-count-mismatch.txt", "TX ");
    const Bytes rx = vector_apdu("get-range-count-mismatch.txt", "RX ");
    ClientSession s(recorded_settings(Authentication::None));
    login_none(s);
    ProfileGenericObject hour(Obis(1, 0, 99, 1, 0, 255));
    RangeSelector sel = s.range_for(hour, DateTime::make(2026, 12, 15, 12, 0, 0), DateTime::make(2026, 12, 15, 15, 0, 0));
    Frames out;
    ASSERT_EQ(s.get_request(hour, 2, sel, out), Ok);
    ASSERT_EQ(out.size(), 1u);
    HdlcFrame sent;
    std::size_t consumed = 0;
    ASSERT_EQ(parse_frame(out.front(), 0, sent, consumed), ParseStatus::Frame);
    Bytes expected_info = hex("E6 E6 00");
    expected_info.insert(expected_info.end(), tx.begin(), tx.end());
    EXPECT_EQ(to_hex(sent.info), to_hex(expected_info));

    HdlcFrame answer;
    answer.destination = sent.source;
    answer.source = sent.destination;
    answer.control = control::i_frame(1, 2);
    answer.info = hex("E6 E7 00");
    answer.info.insert(answer.info.end(), rx.begin(), rx.end());
    Bytes wire;
    ASSERT_EQ(encode_frame(answer, wire), 0);
    Reply r;
    ASSERT_EQ(s.receive(wire, r), Ok);
    EXPECT_FALSE(r.is_more_data());
    EXPECT_EQ(r.ignored_bytes(), 21u);
    ASSERT_EQ(s.update_object(hour, 2, r), Ok);
    ASSERT_EQ(hour.buffer().size(), 4u);
    EXPECT_EQ(hour.buffer().front()[1].as_int64(), 9995);
    EXPECT_EQ(hour.buffer().back()[1].as_int64(), 9998);
    EXPECT_EQ(hour.buffer().back()[0].to_string(), "07 EA 0C 0F 07 0F 00 00 FF 80 00 00");
}

TEST(ClientSession, partial_bytes_wait_and_foreign_frames_are_ignored)
{
    ClientSession s(recorded_settings(Authentication::None));
    Reply r;
    (void)s.snrm_request();
    Bytes rx = hex(fx::OtherClientUa);
    const Bytes ua = hex(fx::UaNoInfo);
    rx.insert(rx.end(), ua.begin(), ua.begin() + 4);
    EXPECT_EQ(s.receive(rx, r), Incomplete);
    EXPECT_EQ(rx.size(), 4u);  // the foreign frame is gone, the partial one is kept
    rx.insert(rx.end(), ua.begin() + 4, ua.end());
    EXPECT_EQ(s.receive(rx, r), Ok);
    EXPECT_EQ(r.frame_kind(), FrameKind::UA);
    EXPECT_EQ(s.parse_ua(r), Ok);
}

TEST(ClientSession, link_level_refusals_and_disconnect)
{
    ClientSession s(recorded_settings(Authentication::None));
    login_none(s);
    Reply r;
    EXPECT_EQ(feed(s, fx::MeterRr, r), Incomplete);  // nothing of ours awaits an acknowledgement
    EXPECT_EQ(feed(s, fx::Dm, r), RejectedFrame);
    EXPECT_EQ(feed(s, fx::UaNoInfo, r), UnacceptableFrame);
    EXPECT_EQ(to_hex(s.disconnect_request()), fx::Disc);
    r.clear();
    EXPECT_EQ(feed(s, fx::UaNoInfo, r), Ok);
    r.clear();
    EXPECT_EQ(feed(s, fx::Dm, r), Ok);  // already disconnected is fine after DISC
    EXPECT_EQ(r.frame_kind(), FrameKind::DM);
}

TEST(ClientSession, requests_need_an_association_and_valid_indexes)
{
    ClientSession s(recorded_settings(Authentication::None));
    ClockObject clock;
    Frames out;
    EXPECT_EQ(s.get_request(clock, 2, out), WrongState);
    EXPECT_EQ(s.aarq_request(out), WrongState);
    login_none(s);
    EXPECT_EQ(s.get_request(clock, 0, out), InvalidParameter);
    EXPECT_EQ(s.action_request(clock, 200, nullptr, out), InvalidParameter);
    Value shift;
    ASSERT_EQ(ClockObject::shift_time_parameter(-120, shift), Ok);
    ASSERT_EQ(s.action_request(clock, ClockObject::kMethodShiftTime, &shift, out), Ok);
    EXPECT_EQ(ClockObject::shift_time_parameter(901, shift), InvalidParameter);
    // A SET larger than the meter's max PDU (0x0400) is refused rather than sent.
    EXPECT_EQ(s.set_request(clock, 2, Value::octet_string(Bytes(2000, 0)), out), LimitExceeded);
}

}  // namespace

// After a time-out the client polls with RR (P=1, its receive counter as N(R)). Either the
// meter's answer was lost, and the meter sends the same frame again, or our frame was lost, and
// the meter's RR (N(R) one behind our send counter) asks for it again. The counters stay as the
// recording has them either way.
TEST(ClientSession, a_time_out_is_followed_by_a_poll_and_the_lost_frame_comes_or_goes_again)
{
    ClientSession s(recorded_settings(Authentication::High));
    Reply r;
    Frames out;
    Bytes poll;
    EXPECT_EQ(s.poll_after_timeout(poll), WrongState) << "a meter that never answered is not polled";
    ASSERT_EQ(to_hex(s.snrm_request()), rec::Snrm);
    EXPECT_EQ(s.poll_after_timeout(poll), WrongState);
    ASSERT_EQ(feed(s, rec::Ua, r), Ok);
    ASSERT_EQ(s.parse_ua(r), Ok);
    r.clear();
    ASSERT_EQ(s.aarq_request(out), Ok);
    ASSERT_EQ(single(out), rec::Aarq);

    // The AARE is lost on its way: the poll, and the meter's frame once more.
    ASSERT_EQ(s.poll_after_timeout(poll), Ok);
    EXPECT_EQ(to_hex(poll), fx::PollRr0);
    ASSERT_EQ(feed(s, rec::Aare, r), Ok);
    ASSERT_EQ(s.parse_aare(r), Ok);
    r.clear();
    ASSERT_EQ(s.hls_pass3_request(out), Ok);
    ASSERT_EQ(single(out), rec::Pass3);

    // Pass 3 is lost: the meter's RR still expects N(S) 1, so pass 3 goes again as it was.
    ASSERT_EQ(s.poll_after_timeout(poll), Ok);
    EXPECT_EQ(to_hex(poll), fx::PollRr1);
    EXPECT_EQ(feed(s, fx::MeterRr, r), ResendLastFrame);
    // An RR that has taken our frame changes nothing while the answer is on its way.
    EXPECT_EQ(feed(s, fx::MeterRr2, r), Incomplete);
    ASSERT_EQ(feed(s, rec::Pass4, r), Ok);
    ASSERT_EQ(s.parse_hls_pass4(r), Ok);
    EXPECT_EQ(s.state(), SessionState::Associated);

    ClockObject clock;
    r.clear();
    ASSERT_EQ(s.get_request(clock, 2, out), Ok);
    EXPECT_EQ(single(out), rec::GetClock);

    // While the link closes, the DISC goes again.
    EXPECT_EQ(to_hex(s.disconnect_request()), fx::Disc);
    ASSERT_EQ(s.poll_after_timeout(poll), Ok);
    EXPECT_EQ(to_hex(poll), fx::Disc);
}

// A request segment counts as taken only when the meter's RR has N(R) past it.
TEST(ClientSession, an_rr_that_misses_our_segment_asks_for_it_again_instead_of_acknowledging_it)
{
    SessionSettings settings = recorded_settings(Authentication::None);
    ClientSession s(settings);
    login_none(s);
    s.link().set_max_info_tx(16);
    auto* profile = static_cast<ProfileGenericObject*>(s.objects().add(create_object(7, "1.0.99.1.0.255")));
    ASSERT_NE(profile, nullptr);
    Frames out;
    Reply r;
    ASSERT_EQ(s.get_request(*profile, 2, EntrySelector::from_count(9998, 3), out), Ok);
    ASSERT_GE(out.size(), 3u);  // the first segment has N(S) 1; the meter's RR(2) takes it
    EXPECT_EQ(feed(s, fx::MeterRr, r), ResendLastFrame);
    r.clear();
    EXPECT_EQ(feed(s, fx::MeterRr2, r), Ok);
    EXPECT_EQ(r.frame_kind(), FrameKind::RR);
    r.clear();
    // The second segment (N(S) 2) is now on its way: the same RR asks for it.
    EXPECT_EQ(feed(s, fx::MeterRr2, r), ResendLastFrame);
}
