#pragma once
// Association (ACSE, BER): AARQ building and AARE parsing on the client side; xDLMS Initiate.
#include "dlms/bytes.h"

namespace dlms {

enum class Authentication : uint8_t { None = 0, Low = 1, High = 2, HighMd5 = 3, HighSha1 = 4, HighGmac = 5 };

namespace conformance {
// Bits of the 24-bit conformance block, most significant first as in the standard's numbering.
constexpr uint32_t bit(int n) { return 1u << (23 - n); }
constexpr uint32_t kDefaultClient = 0x007E1F;  // LN client: block transfer, get/set/action, selective access
}  // namespace conformance

struct InitiateRequest {
    uint8_t dlms_version = 6;
    uint32_t conformance = conformance::kDefaultClient;
    uint16_t max_pdu = 0xFFFF;
};

struct InitiateResponse {
    uint8_t dlms_version = 6;
    uint32_t conformance = 0;
    uint16_t max_pdu = 0;
    uint16_t vaa_name = 0x0007;
};

struct AarqParameters {
    Authentication mechanism = Authentication::None;
    Bytes calling_value;  // password for Low, client challenge CtoS for the high mechanisms
    InitiateRequest initiate;
    bool ciphered_context = false;  // application context "LN with ciphering"
    Bytes calling_ap_title;         // our system title, sent when not empty
    Bytes user_information;         // when not empty, sent instead of the plain InitiateRequest
};

// The whole AARQ APDU (`60 len ...`); InvalidParameter for a challenge outside 8..64 bytes.
[[nodiscard]] int build_aarq(const AarqParameters& p, Bytes& out);

struct AareInfo {
    bool ln_context = false;     // application context is logical-name referencing
    uint8_t result = 0xFF;       // 0 accepted, 1 rejected-permanent, 2 rejected-transient
    uint8_t diagnostic_source = 0;  // 1 acse-service-user, 2 acse-service-provider
    uint8_t diagnostic = 0;
    Authentication mechanism = Authentication::None;
    Bytes responding_value;      // meter challenge StoC
    Bytes responding_ap_title;   // the meter's system title (ciphered associations)
    Bytes ciphered_initiate;     // glo-initiate-response as received, for the security context
    bool has_initiate = false;
    InitiateResponse initiate;
    bool has_service_error = false;
    Bytes service_error;         // the raw Confirmed-Service-Error of the user information
};

// Parses the AARE structure only (MalformedData on bad BER); no judgement of the result.
[[nodiscard]] int parse_aare(const Bytes& apdu, AareInfo& out);
// Judges a parsed AARE: Ok, LogicalNameReferencingRefused (276), AuthenticationFailed or
// AssociationRejected. An accepted AARE with diagnostic 14 is Ok (authentication pending).
int aare_verdict(const AareInfo& aare);

// xDLMS Initiate encodings as they travel inside the BER octet string of the user information.
Bytes encode_initiate_request(const InitiateRequest& r);
[[nodiscard]] int parse_initiate_request(const Bytes& data, InitiateRequest& out);
Bytes encode_initiate_response(const InitiateResponse& r);
[[nodiscard]] int parse_initiate_response(const Bytes& data, InitiateResponse& out);

}  // namespace dlms
