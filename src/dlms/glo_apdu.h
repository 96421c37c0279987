#pragma once
// The envelopes a ciphered APDU travels in: service-specific glo ciphering (tag, length, content)
// and general-glo-ciphering (DB, system title, content).
#include "dlms/bytes.h"

namespace dlms {

namespace apdu {
constexpr uint8_t GloInitiateRequest = 0x21, GloInitiateResponse = 0x28;
constexpr uint8_t GloGetRequest = 0xC8, GloSetRequest = 0xC9, GloActionRequest = 0xCB;
constexpr uint8_t GloGetResponse = 0xCC, GloSetResponse = 0xCD, GloActionResponse = 0xCF;
constexpr uint8_t GeneralGloCiphering = 0xDB;
}  // namespace apdu

// The glo tag that carries a plain APDU tag (C0 -> C8, 01 InitiateRequest -> 21 ...), 0 if none.
uint8_t glo_tag_for(uint8_t plain_tag);
// True for every tag above, general-glo-ciphering included.
bool is_ciphered_tag(uint8_t tag);

struct CipheredApdu {
    uint8_t tag = 0;
    Bytes system_title;  // general-glo-ciphering only
    Bytes content;       // SC || IC || ... || tag
};

Bytes encode_ciphered_apdu(const CipheredApdu& c);
// MalformedData when a length does not fit or bytes follow the content; the system title of
// general-glo-ciphering must be 8 bytes.
[[nodiscard]] int decode_ciphered_apdu(const Bytes& apdu, CipheredApdu& out);

}  // namespace dlms
