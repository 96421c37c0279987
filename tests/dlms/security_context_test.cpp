// The security context in the client's seat: which answers it opens and which it refuses, and how
// it hands out its own invocation counters.
#include <gtest/gtest.h>

#include <functional>

#include "dlms/error.h"
#include "dlms/glo_apdu.h"
#include "dlms/security_context.h"
#include "recorded_session.h"

using namespace dlms;
using dlms_test::gmac_session;
using dlms_test::hex;

namespace {

SecuritySettings client_settings(const char* guek_label = "Block cipher key (GUEK): ")
{
    const auto& s = gmac_session();
    SecuritySettings st;
    st.policy = SecurityPolicy::AuthenticatedEncrypted;
    const Bytes guek = s.header_hex(guek_label);
    const Bytes ak = s.header_hex("Authentication key (AK): ");
    EXPECT_TRUE(SecretKey::from_raw(guek.data(), guek.size(), st.keys.block_cipher_key));
    EXPECT_TRUE(SecretKey::from_raw(ak.data(), ak.size(), st.keys.authentication_key));
    st.system_title = s.header_hex("Client system title: ");
    st.invocation_counter = 0x3E8;
    return st;
}

// The meter's recorded clock answer (glo-get-response, IC 0D).
Bytes clock_answer()
{
    return gmac_session().frame("glo-get-response: the clock", false).apdu();
}

struct RefusalCase {
    const char* name;
    std::function<Bytes()> answer;
    int expected;
    bool other_key = false;
    int64_t counter_floor = -1;  // the meter's counter seen last in this association
};

Bytes with_byte(Bytes b, std::size_t at, uint8_t v)
{
    b[at] = v;
    return b;
}

Bytes as_general_glo(const Bytes& title)
{
    CipheredApdu c;
    EXPECT_EQ(decode_ciphered_apdu(clock_answer(), c), Ok);
    c.tag = apdu::GeneralGloCiphering;
    c.system_title = title;
    return encode_ciphered_apdu(c);
}

}  // namespace

TEST(SecurityContext, refuses_every_answer_it_cannot_trust)
{
    const Bytes server_title = gmac_session().header_hex("Server system title: ");
    const std::vector<RefusalCase> cases = {
        {"recorded answer", [] { return clock_answer(); }, Ok},
        {"wrong tag", [] { Bytes b = clock_answer(); b.back() ^= 0x01; return b; }, CipheredApduRefused},
        {"altered cipher text", [] { Bytes b = clock_answer(); b[8] ^= 0x80; return b; }, CipheredApduRefused},
        {"wrong key", [] { return clock_answer(); }, CipheredApduRefused, true},
        {"repeated counter", [] { return clock_answer(); }, ReplayRefused, false, 0x0D},
        {"older counter", [] { return clock_answer(); }, ReplayRefused, false, 0x0E},
        {"newer counter", [] { return clock_answer(); }, Ok, false, 0x0C},
        {"authenticated only where both are required", [] { return with_byte(clock_answer(), 2, 0x10); },
         CipheringRequired},
        {"encrypted only where both are required", [] { return with_byte(clock_answer(), 2, 0x20); },
         CipheringRequired},
        {"empty", [] { return Bytes(); }, MalformedData},
        {"tag only", [] { return hex("CC"); }, MalformedData},
        {"truncated header", [] { return hex("CC 03 30 00 00"); }, MalformedData},
        {"shorter than its tag", [] { return hex("CC 07 30 00 00 00 0E AA BB"); }, MalformedData},
        {"length beyond the bytes", [] { return with_byte(clock_answer(), 1, 0x7F); }, MalformedData},
        {"bytes after the content", [] { Bytes b = clock_answer(); b.push_back(0); return b; }, MalformedData},
        {"plain answer", [] { return gmac_session().frame("glo-get-response: the clock", false).decrypted(); },
         MalformedData},
        {"glo tag of another service", [] { return with_byte(clock_answer(), 0, apdu::GloSetResponse); },
         MalformedData},
        {"suite 1", [] { return with_byte(clock_answer(), 2, 0x31); }, UnsupportedSecurityControl},
        {"compression", [] { return with_byte(clock_answer(), 2, 0xB0); }, UnsupportedSecurityControl},
        {"broadcast key", [] { return with_byte(clock_answer(), 2, 0x70); }, UnsupportedSecurityControl},
        {"neither authenticated nor encrypted", [] { return with_byte(clock_answer(), 2, 0x00); },
         UnsupportedSecurityControl},
        {"general-glo from the meter", [server_title] { return as_general_glo(server_title); }, Ok},
        {"general-glo from another title", [] { return as_general_glo(hex("41 42 43 44 45 46 47 49")); },
         CipheredApduRefused},
        {"general-glo with a short title", [] { return hex("DB 04 41 42 43 44 05 30 00 00 00 0E"); },
         MalformedData},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityContext ctx(client_settings(c.other_key ? "Authentication key (AK): " : "Block cipher key (GUEK): "));
        ASSERT_EQ(ctx.set_peer_system_title(server_title), Ok);
        if (c.counter_floor >= 0)
            ctx.set_peer_counter_floor(static_cast<uint32_t>(c.counter_floor));
        Bytes plain;
        EXPECT_EQ(ctx.unprotect(c.answer(), plain), c.expected);
        if (c.expected == Ok)
            EXPECT_EQ(plain, gmac_session().frame("glo-get-response: the clock", false).decrypted());
        else
            EXPECT_TRUE(plain.empty());
    }
}

TEST(SecurityContext, the_same_answer_twice_is_a_replay)
{
    SecurityContext ctx(client_settings());
    ASSERT_EQ(ctx.set_peer_system_title(gmac_session().header_hex("Server system title: ")), Ok);
    Bytes plain;
    ASSERT_EQ(ctx.unprotect(clock_answer(), plain), Ok);
    EXPECT_EQ(ctx.unprotect(clock_answer(), plain), ReplayRefused);
    // A new association starts the meter's counter afresh.
    ctx.begin_association();
    EXPECT_EQ(ctx.unprotect(clock_answer(), plain), Ok);
}

TEST(SecurityContext, without_the_meter_title_nothing_is_opened)
{
    SecurityContext ctx(client_settings());
    Bytes plain;
    EXPECT_EQ(ctx.unprotect(clock_answer(), plain), CipheredApduRefused);
    EXPECT_EQ(ctx.set_peer_system_title(hex("41 42 43")), InvalidParameter);
}

TEST(SecurityContext, requests_take_increasing_counters_and_f_stoc_shares_the_next_one)
{
    const auto& s = gmac_session();
    SecurityContext ctx(client_settings());
    Bytes out;
    // The AARQ's Initiate takes 3E8 ...
    ASSERT_EQ(ctx.protect(s.frame("AARQ", true).decrypted(), out), Ok);
    const Bytes aarq = s.frame("AARQ", true).apdu();
    EXPECT_TRUE(std::search(aarq.begin(), aarq.end(), out.begin(), out.end()) != aarq.end());
    // ... f(StoC) names 3E9 without using it up, and the ACTION that carries it takes 3E9.
    ASSERT_EQ(ctx.challenge_response(s.header_hex("StoC (in the AARE): "), out), Ok);
    EXPECT_EQ(out, s.header_hex("f(StoC) in pass 3: "));
    for (const char* title : {"pass 3", "glo-get-request: clock", "glo-get-request: capture objects"}) {
        SCOPED_TRACE(title);
        ASSERT_EQ(ctx.protect(s.frame(title, true).decrypted(), out), Ok);
        EXPECT_EQ(out, s.frame(title, true).apdu());
    }
    EXPECT_EQ(ctx.next_counter(), 0x3ECu);
}

TEST(SecurityContext, general_glo_carries_our_title)
{
    SecuritySettings st = client_settings();
    st.general_glo = true;
    st.invocation_counter = 0x3EA;  // the recorded clock request's
    SecurityContext ctx(st);
    Bytes out;
    ASSERT_EQ(ctx.protect(gmac_session().frame("glo-get-request: clock", true).decrypted(), out), Ok);
    CipheredApdu c;
    ASSERT_EQ(decode_ciphered_apdu(out, c), Ok);
    EXPECT_EQ(c.tag, apdu::GeneralGloCiphering);
    EXPECT_EQ(c.system_title, gmac_session().header_hex("Client system title: "));
    // The content is the same as in the service-specific envelope.
    const Bytes glo = gmac_session().frame("glo-get-request: clock", true).apdu();
    EXPECT_EQ(c.content, Bytes(glo.begin() + 2, glo.end()));
}

TEST(SecurityContext, counters_beyond_the_reserved_block_wait_for_a_new_reservation)
{
    std::vector<uint64_t> asked;
    bool grant = true;
    SecuritySettings st = client_settings();
    st.invocation_counter = 10;
    st.limit = 12;
    st.reserve = [&](uint64_t next, uint64_t& limit) {
        asked.push_back(next);
        if (!grant)
            return false;
        limit = next + 2;
        return true;
    };
    SecurityContext ctx(st);
    const Bytes get = gmac_session().frame("glo-get-request: clock", true).decrypted();
    Bytes out;
    ASSERT_EQ(ctx.protect(get, out), Ok);  // 10
    ASSERT_EQ(ctx.protect(get, out), Ok);  // 11
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(ctx.protect(get, out), Ok);  // 12, after reserving 12..13
    EXPECT_EQ(asked, std::vector<uint64_t>{12});
    ASSERT_EQ(ctx.protect(get, out), Ok);  // 13
    grant = false;
    EXPECT_EQ(ctx.protect(get, out), InvocationCounterExhausted);
    EXPECT_EQ(ctx.next_counter(), 14u);  // a refused reservation uses nothing up
}

TEST(SecurityContext, the_last_counter_of_a_key_is_the_last)
{
    SecuritySettings st = client_settings();
    st.invocation_counter = 0xFFFFFFFFu;
    SecurityContext ctx(st);
    const Bytes get = gmac_session().frame("glo-get-request: clock", true).decrypted();
    Bytes out;
    ASSERT_EQ(ctx.protect(get, out), Ok);
    EXPECT_EQ(ctx.protect(get, out), InvocationCounterExhausted);
    EXPECT_EQ(ctx.challenge_response(Bytes(16, 1), out), InvocationCounterExhausted);
}

TEST(SecurityContext, plain_context_protects_nothing)
{
    SecurityContext ctx;
    Bytes out;
    EXPECT_FALSE(ctx.ciphering());
    EXPECT_EQ(ctx.protect(hex("C0 01 C1 00 08 00 00 01 00 00 FF 02 00"), out), InvalidParameter);
}
