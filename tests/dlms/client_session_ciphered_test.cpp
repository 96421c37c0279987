// A whole suite-0 session with HLS-GMAC, played against the recorded meter: our requests must be
// the recorded frames byte for byte, and the recorded answers must read as the clear texts say.
#include <gtest/gtest.h>

#include "dlms/client_session.h"
#include "dlms/cosem_clock.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "recorded_session.h"

using namespace dlms;
using dlms_test::gmac_session;
using dlms_test::hex;

namespace {

SessionSettings gmac_settings()
{
    const auto& s = gmac_session();
    SessionSettings st;
    st.client_address = 48;
    st.server_logical = 1;
    st.server_physical = 17;
    st.server_address_size = 4;
    st.authentication = Authentication::HighGmac;
    st.client_challenge = s.header_hex("CtoS (in the AARQ): ");
    st.initiate.conformance = 0x60525F;  // what the recorded client proposed
    st.initiate.max_pdu = 0xFFFF;
    st.security.policy = SecurityPolicy::AuthenticatedEncrypted;
    const Bytes guek = s.header_hex("Block cipher key (GUEK): ");
    const Bytes ak = s.header_hex("Authentication key (AK): ");
    EXPECT_TRUE(SecretKey::from_raw(guek.data(), guek.size(), st.security.keys.block_cipher_key));
    EXPECT_TRUE(SecretKey::from_raw(ak.data(), ak.size(), st.security.keys.authentication_key));
    st.security.system_title = s.header_hex("Client system title: ");
    st.security.invocation_counter = 0x3E8;
    return st;
}

int answer(ClientSession& session, const char* title, Reply& reply, int nth = 0)
{
    Bytes rx = gmac_session().frame(title, false, nth).frame;
    reply.clear();
    return session.receive(rx, reply);
}

// A recorded frame with another APDU in the place of the recorded one.
Bytes meter_frame(const char* title, const Bytes& apdu, int nth = 0, bool from_client = false)
{
    HdlcFrame f;
    std::size_t used = 0;
    EXPECT_EQ(parse_frame(gmac_session().frame(title, from_client, nth).frame, 0, f, used), ParseStatus::Frame);
    f.info = hex(from_client ? "E6 E6 00" : "E6 E7 00");
    f.info.insert(f.info.end(), apdu.begin(), apdu.end());
    Bytes out;
    EXPECT_EQ(encode_frame(f, out), Ok);
    return out;
}

// The recorded meter's (or client's) seat: its title, keys and a counter of our choice.
Bytes as_meter(const Bytes& plain, uint32_t counter, const char* title = "Server system title: ")
{
    const auto& s = gmac_session();
    SecuritySettings st = gmac_settings().security;
    st.system_title = s.header_hex(title);
    st.invocation_counter = counter;
    SecurityContext meter(st);
    Bytes out;
    EXPECT_EQ(meter.protect(plain, out), Ok);
    return out;
}

Bytes as_client(const Bytes& plain, uint32_t counter)
{
    return as_meter(plain, counter, "Client system title: ");
}

// SNRM .. pass 4 against the recorded meter; the frames we send are compared on the way.
void associate(ClientSession& session)
{
    const auto& s = gmac_session();
    Reply reply;
    ASSERT_EQ(session.snrm_request(), s.frame("SNRM", true).frame);
    ASSERT_EQ(answer(session, "UA", reply), Ok);
    ASSERT_EQ(session.parse_ua(reply), Ok);
    Frames frames;
    ASSERT_EQ(session.aarq_request(frames), Ok);
    ASSERT_EQ(frames, Frames{s.frame("AARQ", true).frame});
    ASSERT_EQ(answer(session, "AARE", reply), Ok);
    ASSERT_EQ(session.parse_aare(reply), Ok);
    ASSERT_TRUE(session.hls_required());
    EXPECT_EQ(session.security().peer_system_title(), s.header_hex("Server system title: "));
    EXPECT_EQ(session.aare().initiate.max_pdu, 0x0400);
    ASSERT_EQ(session.hls_pass3_request(frames), Ok);
    // The recorded client numbered its pass 3 with invoke id 0 where we use 1 (as for every
    // request): the same clear text otherwise, the same counter and f(StoC).
    Bytes pass3 = s.frame("pass 3", true).decrypted();
    pass3[2] = 0xC1;
    ASSERT_EQ(frames, Frames{meter_frame("pass 3", as_client(pass3, 0x3E9), 0, true)});
    Bytes pass4 = s.frame("pass 4", false).decrypted();
    pass4[2] = 0xC1;
    Bytes rx = meter_frame("pass 4", as_meter(pass4, 0x0C));
    reply.clear();
    ASSERT_EQ(session.receive(rx, reply), Ok);
    ASSERT_EQ(session.parse_hls_pass4(reply), Ok);
    ASSERT_EQ(session.state(), SessionState::Associated);
}

}  // namespace

TEST(ClientSessionCiphered, recorded_session_byte_for_byte)
{
    const auto& s = gmac_session();
    ClientSession session(gmac_settings());
    ASSERT_NO_FATAL_FAILURE(associate(session));
    Reply reply;
    Frames frames;

    ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
    ASSERT_EQ(session.get_request(clock, 2, frames), Ok);
    EXPECT_EQ(frames, Frames{s.frame("glo-get-request: clock", true).frame});
    ASSERT_EQ(answer(session, "glo-get-response: the clock", reply), Ok);
    ASSERT_EQ(session.update_object(clock, 2, reply), Ok);
    EXPECT_EQ(clock.time().to_string(), "16.12.2026 07:25:05");

    ProfileGenericObject profile(Obis(1, 0, 99, 1, 0, 255));
    ASSERT_EQ(session.get_request(profile, 3, frames), Ok);
    EXPECT_EQ(frames, Frames{s.frame("glo-get-request: capture objects", true).frame});
    ASSERT_EQ(answer(session, "glo-get-response", reply, 1), Ok);
    ASSERT_EQ(session.update_object(profile, 3, reply), Ok);
    EXPECT_EQ(profile.capture_objects().size(), 2u);

    ASSERT_EQ(session.get_request(profile, 7, frames), Ok);
    EXPECT_EQ(frames, Frames{s.frame("glo-get-request: entries in use", true).frame});
    ASSERT_EQ(answer(session, "glo-get-response: 10000", reply), Ok);
    ASSERT_EQ(session.update_object(profile, 7, reply), Ok);
    EXPECT_EQ(profile.entries_in_use(), 10000u);

    DateTime from = DateTime::make(2026, 12, 16, 5, 25, 5);
    DateTime to = DateTime::make(2026, 12, 16, 7, 25, 5);
    from.hundredths = to.hundredths = 0;
    ASSERT_EQ(session.get_request(profile, 2, session.range_for(profile, from, to), frames), Ok);
    EXPECT_EQ(frames, Frames{s.frame("glo-get-request: buffer by range", true).frame});
    ASSERT_EQ(answer(session, "glo-get-response: 2 rows", reply), Ok);
    ASSERT_EQ(session.update_object(profile, 2, reply), Ok);
    EXPECT_EQ(profile.buffer().size(), 2u);

    ASSERT_EQ(session.get_request(profile, 2, EntrySelector::from_count(1, 2), frames), Ok);
    EXPECT_EQ(frames, Frames{s.frame("glo-get-request: buffer by entry", true).frame});
    Bytes rx = s.frame("glo-get-response: 2 rows", false, 1).frame;
    reply.clear();
    ASSERT_EQ(session.receive(rx, reply), Ok);
    ASSERT_EQ(session.update_object(profile, 2, reply), Ok);
    ASSERT_EQ(profile.buffer().size(), 2u);

    EXPECT_EQ(session.disconnect_request(), s.frame("DISC", true).frame);
}

TEST(ClientSessionCiphered, plain_answer_on_a_ciphered_association_is_refused)
{
    ClientSession session(gmac_settings());
    ASSERT_NO_FATAL_FAILURE(associate(session));
    ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
    Frames frames;
    ASSERT_EQ(session.get_request(clock, 2, frames), Ok);
    Bytes rx = meter_frame("glo-get-response: the clock",
                           gmac_session().frame("glo-get-response: the clock", false).decrypted());
    Reply reply;
    EXPECT_EQ(session.receive(rx, reply), CipheringRequired);
}

TEST(ClientSessionCiphered, replayed_answer_is_refused)
{
    ClientSession session(gmac_settings());
    ASSERT_NO_FATAL_FAILURE(associate(session));
    ClockObject clock(Obis(0, 0, 1, 0, 0, 255));
    Frames frames;
    ASSERT_EQ(session.get_request(clock, 2, frames), Ok);
    // The clock answer ciphered again with the counter the meter already used for pass 4.
    Bytes rx = meter_frame("glo-get-response: the clock",
                           as_meter(gmac_session().frame("glo-get-response: the clock", false).decrypted(), 0x0C));
    Reply reply;
    EXPECT_EQ(session.receive(rx, reply), ReplayRefused);
}

TEST(ClientSessionCiphered, wrong_f_ctos_is_a_failed_authentication)
{
    const auto& s = gmac_session();
    ClientSession session(gmac_settings());
    Reply reply;
    (void)session.snrm_request();
    ASSERT_EQ(answer(session, "UA", reply), Ok);
    ASSERT_EQ(session.parse_ua(reply), Ok);
    Frames frames;
    ASSERT_EQ(session.aarq_request(frames), Ok);
    ASSERT_EQ(answer(session, "AARE", reply), Ok);
    ASSERT_EQ(session.parse_aare(reply), Ok);
    ASSERT_EQ(session.hls_pass3_request(frames), Ok);
    Bytes pass4 = s.frame("pass 4", false).decrypted();
    pass4[2] = 0xC1;
    pass4.back() ^= 0x01;  // the last byte of the GMAC tag in f(CtoS)
    Bytes rx = meter_frame("pass 4", as_meter(pass4, 0x0C));
    reply.clear();
    ASSERT_EQ(session.receive(rx, reply), Ok);
    EXPECT_EQ(session.parse_hls_pass4(reply), AuthenticationFailed);
    EXPECT_NE(session.state(), SessionState::Associated);
}

TEST(ClientSessionCiphered, wrong_keys_fail_the_association_like_a_wrong_password)
{
    SessionSettings st = gmac_settings();
    ASSERT_TRUE(SecretKey::from_hex("000102030405060708090A0B0C0D0E0E", st.security.keys.block_cipher_key));
    ClientSession session(st);
    Reply reply;
    (void)session.snrm_request();
    ASSERT_EQ(answer(session, "UA", reply), Ok);
    ASSERT_EQ(session.parse_ua(reply), Ok);
    Frames frames;
    ASSERT_EQ(session.aarq_request(frames), Ok);
    ASSERT_EQ(answer(session, "AARE", reply), Ok);
    EXPECT_EQ(session.parse_aare(reply), AuthenticationFailed);
}

TEST(ClientSessionCiphered, settings_keep_no_key)
{
    ClientSession session(gmac_settings());
    EXPECT_FALSE(session.settings().security.keys.block_cipher_key.is_set());
    EXPECT_FALSE(session.settings().security.keys.authentication_key.is_set());
}
