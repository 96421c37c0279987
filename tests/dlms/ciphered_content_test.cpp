// Every ciphered APDU of the recorded suite-0 session: opened with the recorded keys and titles,
// and built again from its recorded clear text and counter to the same bytes.
#include <gtest/gtest.h>

#include "dlms/ber.h"
#include "dlms/ciphered_content.h"
#include "dlms/error.h"
#include "dlms/glo_apdu.h"
#include "recorded_session.h"

using namespace dlms;
using dlms_test::gmac_session;
using dlms_test::hex;
using dlms_test::RecordedFrame;

namespace {

CipherKeys recorded_keys()
{
    CipherKeys k;
    const Bytes guek = gmac_session().header_hex("Block cipher key (GUEK): ");
    const Bytes ak = gmac_session().header_hex("Authentication key (AK): ");
    EXPECT_TRUE(SecretKey::from_raw(guek.data(), guek.size(), k.block_cipher_key));
    EXPECT_TRUE(SecretKey::from_raw(ak.data(), ak.size(), k.authentication_key));
    return k;
}

Bytes sender_title(const RecordedFrame& f)
{
    return gmac_session().header_hex(f.from_client ? "Client system title: " : "Server system title: ");
}

// The ciphered APDU of a frame: the APDU itself, or the user information of an A-ASSOCIATE or
// A-RELEASE APDU.
Bytes ciphered_part(const Bytes& apdu)
{
    if (!apdu.empty() && is_ciphered_tag(apdu[0]))
        return apdu;
    ByteReader in(apdu);
    uint8_t tag = 0;
    ByteReader body;
    if (!ber::read_tlv(in, tag, body))
        return {};
    while (!body.at_end()) {
        ByteReader c;
        if (!ber::read_tlv(body, tag, c))
            return {};
        if (tag != 0xBE)
            continue;
        ByteReader inner;
        Bytes data;
        if (ber::read_tlv(c, tag, inner) && tag == 0x04 && inner.read_bytes(inner.remaining(), data))
            return data;
    }
    return {};
}

uint32_t recorded_counter(const RecordedFrame& f)
{
    for (const std::string& c : f.comments) {
        const auto at = c.find("IC ");
        if (at != std::string::npos) {
            const Bytes b = hex(c.substr(at + 3, 11));
            return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        }
    }
    ADD_FAILURE() << "no counter for " << f.title;
    return 0;
}

std::vector<const RecordedFrame*> ciphered_frames()
{
    std::vector<const RecordedFrame*> out;
    for (const RecordedFrame& f : gmac_session().frames)
        if (!f.decrypted().empty())
            out.push_back(&f);
    return out;
}

}  // namespace

TEST(CipheredContent, every_recorded_frame_opens_to_its_recorded_clear_text)
{
    const CipherKeys keys = recorded_keys();
    const auto frames = ciphered_frames();
    ASSERT_EQ(frames.size(), 16u);  // AARQ, AARE, pass 3/4, 5 GETs and answers, RLRQ, RLRE
    for (const RecordedFrame* f : frames) {
        SCOPED_TRACE(f->title);
        CipheredApdu c;
        ASSERT_EQ(decode_ciphered_apdu(ciphered_part(f->apdu()), c), Ok);
        SecurityHeader h;
        Bytes plain;
        ASSERT_EQ(unprotect_content(keys, sender_title(*f), c.content, h, plain), Ok);
        EXPECT_EQ(plain, f->decrypted());
        EXPECT_EQ(h.control, 0x30);
        EXPECT_EQ(h.invocation_counter, recorded_counter(*f));
    }
}

TEST(CipheredContent, recorded_clear_text_and_counter_cipher_to_the_recorded_bytes)
{
    const CipherKeys keys = recorded_keys();
    for (const RecordedFrame* f : ciphered_frames()) {
        SCOPED_TRACE(f->title);
        const Bytes wire = ciphered_part(f->apdu());
        CipheredApdu c;
        ASSERT_EQ(decode_ciphered_apdu(wire, c), Ok);
        CipheredApdu built;
        built.tag = glo_tag_for(f->decrypted()[0]);
        const SecurityHeader h{0x30, recorded_counter(*f)};
        ASSERT_EQ(protect_content(keys, sender_title(*f), h, f->decrypted(), built.content), Ok);
        EXPECT_EQ(encode_ciphered_apdu(built), wire);
    }
}

TEST(CipheredContent, gmac_challenge_responses_match_the_recorded_ones)
{
    const auto& s = gmac_session();
    const CipherKeys keys = recorded_keys();
    const Bytes f_stoc = s.header_hex("f(StoC) in pass 3: ");
    const Bytes f_ctos = s.header_hex("f(CtoS) in pass 4: ");
    Bytes out;
    ASSERT_EQ(gmac_challenge_response(keys, s.header_hex("Client system title: "), 0x3E9,
                                      s.header_hex("StoC (in the AARE): "), out),
              Ok);
    EXPECT_EQ(out, f_stoc);
    ASSERT_EQ(gmac_challenge_response(keys, s.header_hex("Server system title: "), 0x0B,
                                      s.header_hex("CtoS (in the AARQ): "), out),
              Ok);
    EXPECT_EQ(out, f_ctos);
    EXPECT_TRUE(gmac_response_matches(keys, s.header_hex("Server system title: "), s.header_hex("CtoS (in the AARQ): "),
                                      f_ctos));
    // The same response for another challenge, or from the other side, does not match.
    EXPECT_FALSE(gmac_response_matches(keys, s.header_hex("Server system title: "),
                                       s.header_hex("StoC (in the AARE): "), f_ctos));
    EXPECT_FALSE(gmac_response_matches(keys, s.header_hex("Client system title: "),
                                       s.header_hex("CtoS (in the AARQ): "), f_ctos));
    // Pass 3 and 4 carry exactly these values.
    const Bytes pass3 = s.frame("pass 3", true).decrypted();
    EXPECT_TRUE(std::search(pass3.begin(), pass3.end(), f_stoc.begin(), f_stoc.end()) != pass3.end());
    const Bytes pass4 = s.frame("pass 4", false).decrypted();
    EXPECT_TRUE(std::search(pass4.begin(), pass4.end(), f_ctos.begin(), f_ctos.end()) != pass4.end());
}

TEST(CipheredContent, encryption_only_gives_the_recorded_cipher_text_without_tag)
{
    // GCM's cipher text does not depend on the authenticated data, so the recorded answers give
    // the bytes of policy "encrypted" too.
    const CipherKeys keys = recorded_keys();
    const RecordedFrame& f = gmac_session().frame("glo-get-response: the clock", false);
    CipheredApdu c;
    ASSERT_EQ(decode_ciphered_apdu(f.apdu(), c), Ok);
    const SecurityHeader h{0x20, recorded_counter(f)};
    Bytes out;
    ASSERT_EQ(protect_content(keys, sender_title(f), h, f.decrypted(), out), Ok);
    Bytes expected = c.content;
    expected[0] = 0x20;
    expected.resize(expected.size() - kTagSize);
    EXPECT_EQ(out, expected);
    SecurityHeader read;
    Bytes plain;
    ASSERT_EQ(unprotect_content(keys, sender_title(f), out, read, plain), Ok);
    EXPECT_EQ(plain, f.decrypted());
}

TEST(CipheredContent, authentication_only_sends_the_apdu_in_clear_with_a_tag)
{
    const CipherKeys keys = recorded_keys();
    const RecordedFrame& f = gmac_session().frame("glo-get-request: clock", true);
    const SecurityHeader h{0x10, 0x3EA};
    Bytes out;
    ASSERT_EQ(protect_content(keys, sender_title(f), h, f.decrypted(), out), Ok);
    ASSERT_EQ(out.size(), kSecurityHeaderSize + f.decrypted().size() + kTagSize);
    EXPECT_EQ(Bytes(out.begin() + 5, out.end() - kTagSize), f.decrypted());
    SecurityHeader read;
    Bytes plain;
    ASSERT_EQ(unprotect_content(keys, sender_title(f), out, read, plain), Ok);
    EXPECT_EQ(plain, f.decrypted());
    // The clear APDU is covered by the tag.
    out[6] ^= 0x01;
    EXPECT_EQ(unprotect_content(keys, sender_title(f), out, read, plain), CipheredApduRefused);
}

// One set of keys opens APDU after APDU with the cipher contexts it keeps: a refused tag in between
// spoils nothing, and a changed key in the same set is used at once (the kept contexts are set up
// for it afresh), as after a key transfer.
TEST(CipheredContent, kept_contexts_follow_refusals_and_key_changes)
{
    CipherKeys keys = recorded_keys();
    const CipherKeys right = recorded_keys();
    const auto frames = ciphered_frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const RecordedFrame& f = *frames[i];
        SCOPED_TRACE(f.title);
        CipheredApdu c;
        ASSERT_EQ(decode_ciphered_apdu(ciphered_part(f.apdu()), c), Ok);
        SecurityHeader h;
        Bytes plain;
        Bytes tampered = c.content;
        tampered.back() ^= 0x01;
        EXPECT_EQ(unprotect_content(keys, sender_title(f), tampered, h, plain), CipheredApduRefused);
        if (i % 3 == 1) {
            // Another block cipher key: the frame does not open under it.
            const uint8_t other[SecretKey::kSize] = {1, 2, 3};
            ASSERT_TRUE(SecretKey::from_raw(other, sizeof other, keys.block_cipher_key));
            EXPECT_EQ(unprotect_content(keys, sender_title(f), c.content, h, plain), CipheredApduRefused);
            keys.block_cipher_key = right.block_cipher_key;
        }
        ASSERT_EQ(unprotect_content(keys, sender_title(f), c.content, h, plain), Ok);
        EXPECT_EQ(plain, f.decrypted());
        CipheredApdu built;
        built.tag = glo_tag_for(f.decrypted()[0]);
        ASSERT_EQ(protect_content(keys, sender_title(f), SecurityHeader{0x30, recorded_counter(f)}, f.decrypted(),
                                  built.content),
                  Ok);
        EXPECT_EQ(encode_ciphered_apdu(built), ciphered_part(f.apdu()));
    }
}
