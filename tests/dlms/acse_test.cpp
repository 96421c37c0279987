#include <gtest/gtest.h>

#include "dlms/acse.h"
#include "dlms/error.h"
#include "dlms/server_acse.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

// The AARQ and AARE of the recorded association (vectors/hdlc-session-high.txt), LLC removed.
const char* const kRecordedAarq =
    "60 3E A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 02 AC 12 80 10 00 11 22 33 44 55 "
    "66 77 88 99 AA BB CC DD EE FF BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1E 5D FF FF";
const char* const kRecordedAare =
    "61 4F A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 0E A7 03 02 01 00 88 02 07 80 89 07 60 "
    "85 74 05 08 02 02 AA 12 80 10 CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2 BE 10 04 0E 08 00 06 5F 1F 04 00 "
    "00 1E 5D 04 00 00 07";

TEST(Aarq, high_mechanism_2_matches_the_recording)
{
    AarqParameters p;
    p.mechanism = Authentication::High;
    p.calling_value = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    p.initiate.conformance = 0x001E5D;
    p.initiate.max_pdu = 0xFFFF;
    Bytes out;
    ASSERT_EQ(build_aarq(p, out), Ok);
    EXPECT_EQ(to_hex(out), kRecordedAarq);
}

TEST(Aarq, no_and_low_authentication_follow_the_notes)
{
    AarqParameters none;
    Bytes out;
    ASSERT_EQ(build_aarq(none, out), Ok);
    // Hand-built: context, then user information with the usual LN proposal 00 7E 1F and max PDU FFFF.
    EXPECT_EQ(to_hex(out), "60 1D A1 09 06 07 60 85 74 05 08 01 01 BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 7E 1F FF FF");

    AarqParameters low;
    low.mechanism = Authentication::Low;
    low.calling_value = {'1', '2', '3', '4', '5', '6', '7', '8'};
    low.initiate.max_pdu = 0x0400;
    ASSERT_EQ(build_aarq(low, out), Ok);
    EXPECT_EQ(to_hex(out),
              "60 36 A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 01 AC 0A 80 08 31 32 33 34 "
              "35 36 37 38 BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 7E 1F 04 00");
}

TEST(Aarq, refuses_challenges_outside_8_to_64_bytes)
{
    AarqParameters p;
    p.mechanism = Authentication::High;
    Bytes out;
    p.calling_value.assign(7, 1);
    EXPECT_EQ(build_aarq(p, out), InvalidParameter);
    p.calling_value.assign(65, 1);
    EXPECT_EQ(build_aarq(p, out), InvalidParameter);
    p.calling_value.assign(64, 1);
    EXPECT_EQ(build_aarq(p, out), Ok);
    EXPECT_EQ(out.size(), 2u + 0x6E);
}

TEST(Aare, recorded_answer_parses_with_result_diagnostic_challenge_and_initiate)
{
    AareInfo a;
    ASSERT_EQ(parse_aare(hex(kRecordedAare), a), Ok);
    EXPECT_TRUE(a.ln_context);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.diagnostic_source, 1);
    EXPECT_EQ(a.diagnostic, 14);  // authentication required: passes 3 and 4 follow
    EXPECT_EQ(a.mechanism, Authentication::High);
    EXPECT_EQ(to_hex(a.responding_value), "CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2");
    ASSERT_TRUE(a.has_initiate);
    EXPECT_EQ(a.initiate.conformance, 0x001E5Du);
    EXPECT_EQ(a.initiate.max_pdu, 0x0400);
    EXPECT_EQ(a.initiate.vaa_name, 0x0007);
    EXPECT_EQ(aare_verdict(a), Ok);
}

struct VerdictCase {
    const char* name;
    const char* aare;
    int verdict;
};

TEST(Aare, verdicts_for_hand_built_answers)
{
    const VerdictCase cases[] = {
        {"accepted-none",
         "61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE 10 04 0E 08 00 06 5F 1F 04 "
         "00 00 1E 5D 04 00 00 07",
         Ok},
        {"context-not-supported",
         "61 1F A1 09 06 07 60 85 74 05 08 01 02 A2 03 02 01 01 A3 05 A1 03 02 01 02 BE 06 04 04 0E 01 06 00",
         LogicalNameReferencingRefused},
        {"authentication-failure",
         "61 1F A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 01 A3 05 A1 03 02 01 0D BE 06 04 04 0E 01 06 00",
         AuthenticationFailed},
        {"rejected-no-reason", "61 17 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 01 A3 05 A1 03 02 01 01",
         AssociationRejected},
        {"transient-provider", "61 17 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 02 A3 05 A2 03 02 01 01",
         AssociationRejected},
    };
    for (const auto& c : cases) {
        AareInfo a;
        ASSERT_EQ(parse_aare(hex(c.aare), a), Ok) << c.name;
        EXPECT_EQ(aare_verdict(a), c.verdict) << c.name;
    }
}

TEST(Aare, malformed_answers_are_refused)
{
    const char* bad[] = {
        "",
        "60 00",
        "61 05 A2 03 02 01",                                     // truncated
        "61 09 A1 07 06 05 60 85 74 05 08",                      // short OID
        "61 05 A3 03 A1 01 02",                                  // diagnostic without INTEGER
        "61 0B A1 09 06 07 60 85 74 05 08 01 01",                 // no result
        "61 0A A2 03 02 01 00 BE 03 04 01 08",                   // truncated InitiateResponse
    };
    for (const char* b : bad) {
        AareInfo a;
        EXPECT_EQ(parse_aare(hex(b), a), MalformedData) << b;
    }
}

TEST(ServerAcse, parses_the_recorded_aarq_and_builds_an_aare_the_client_accepts)
{
    AarqInfo q;
    ASSERT_EQ(parse_aarq(hex(kRecordedAarq), q), Ok);
    EXPECT_TRUE(q.ln_context);
    EXPECT_FALSE(q.ciphered_context);
    EXPECT_EQ(q.mechanism, Authentication::High);
    EXPECT_EQ(to_hex(q.calling_value), "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    ASSERT_TRUE(q.has_initiate);
    EXPECT_EQ(q.initiate.dlms_version, 6);
    EXPECT_EQ(q.initiate.conformance, 0x001E5Du);
    EXPECT_EQ(q.initiate.max_pdu, 0xFFFF);

    AareParameters p;
    p.diagnostic = 14;
    p.mechanism = Authentication::High;
    p.responding_value = hex("CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2");
    p.initiate.conformance = 0x001E5D;
    p.initiate.max_pdu = 0x0400;
    // The recording minus its optional A7 element, with the length adjusted.
    EXPECT_EQ(to_hex(build_aare(p)),
              "61 4A A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 0E 88 02 07 80 89 07 60 85 74 "
              "05 08 02 02 AA 12 80 10 CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2 BE 10 04 0E 08 00 06 5F 1F 04 "
              "00 00 1E 5D 04 00 00 07");
}

TEST(ServerAcse, rejection_with_service_error)
{
    AareParameters p;
    p.ln_context = false;
    p.result = 1;
    p.diagnostic = 2;
    p.service_error = hex("0E 01 06 00");
    EXPECT_EQ(to_hex(build_aare(p)),
              "61 1F A1 09 06 07 60 85 74 05 08 01 02 A2 03 02 01 01 A3 05 A1 03 02 01 02 BE 06 04 04 0E 01 06 00");
    AarqInfo q;
    EXPECT_EQ(parse_aarq(hex("60 02 8A 00"), q), MalformedData);  // no application context
}

}  // namespace
