#pragma once
// Server side of the association: AARQ parsing and AARE building.
#include "dlms/acse.h"

namespace dlms {

struct AarqInfo {
    bool ln_context = false;
    bool ciphered_context = false;
    Authentication mechanism = Authentication::None;
    bool has_mechanism = false;
    Bytes calling_value;  // password (low) or CtoS (high)
    bool has_initiate = false;
    InitiateRequest initiate;
    Bytes calling_ap_title;    // the client's system title (ciphered associations)
    Bytes ciphered_initiate;   // glo-initiate-request as received; has_initiate stays false
};

[[nodiscard]] int parse_aarq(const Bytes& apdu, AarqInfo& out);

struct AareParameters {
    bool ln_context = true;
    uint8_t result = 0;          // 0 accepted, 1 rejected-permanent, 2 rejected-transient
    uint8_t diagnostic = 0;      // acse-service-user diagnostic
    Authentication mechanism = Authentication::None;
    Bytes responding_value;      // StoC, high mechanisms only
    InitiateResponse initiate;
    // When set, the user information carries this Confirmed-Service-Error instead of the
    // InitiateResponse (e.g. 0E 01 06 00: initiate error, dlms version too low).
    Bytes service_error;
    bool ciphered_context = false;  // "LN with ciphering"
    Bytes responding_ap_title;      // the meter's system title, sent when not empty
    Bytes user_information;         // when not empty, sent instead (the glo-initiate-response)
};

Bytes build_aare(const AareParameters& p);

}  // namespace dlms
