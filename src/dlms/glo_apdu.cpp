#include "dlms/glo_apdu.h"

#include "dlms/error.h"
#include "dlms/xdlms.h"

namespace dlms {

namespace {

constexpr uint8_t kInitiateRequestPlainTag = 0x01;
constexpr uint8_t kInitiateResponsePlainTag = 0x08;

}  // namespace

uint8_t glo_tag_for(uint8_t plain_tag)
{
    switch (plain_tag) {
    case kInitiateRequestPlainTag: return apdu::GloInitiateRequest;
    case kInitiateResponsePlainTag: return apdu::GloInitiateResponse;
    case apdu::GetRequest: return apdu::GloGetRequest;
    case apdu::SetRequest: return apdu::GloSetRequest;
    case apdu::ActionRequest: return apdu::GloActionRequest;
    case apdu::GetResponse: return apdu::GloGetResponse;
    case apdu::SetResponse: return apdu::GloSetResponse;
    case apdu::ActionResponse: return apdu::GloActionResponse;
    default: return 0;
    }
}

bool is_ciphered_tag(uint8_t tag)
{
    switch (tag) {
    case apdu::GloInitiateRequest:
    case apdu::GloInitiateResponse:
    case apdu::GloGetRequest:
    case apdu::GloSetRequest:
    case apdu::GloActionRequest:
    case apdu::GloGetResponse:
    case apdu::GloSetResponse:
    case apdu::GloActionResponse:
    case apdu::GeneralGloCiphering:
        return true;
    default:
        return false;
    }
}

Bytes encode_ciphered_apdu(const CipheredApdu& c)
{
    ByteWriter w;
    w.u8(c.tag);
    if (c.tag == apdu::GeneralGloCiphering) {
        w.length(c.system_title.size());
        w.bytes(c.system_title);
    }
    w.length(c.content.size());
    w.bytes(c.content);
    return w.take();
}

int decode_ciphered_apdu(const Bytes& apdu, CipheredApdu& out)
{
    ByteReader in(apdu);
    CipheredApdu c;
    std::size_t len = 0;
    if (!in.read_u8(c.tag) || !is_ciphered_tag(c.tag))
        return MalformedData;
    if (c.tag == apdu::GeneralGloCiphering) {
        if (!in.read_length(len) || len != 8 || !in.read_bytes(len, c.system_title))
            return MalformedData;
    }
    if (!in.read_length(len) || len > in.remaining() || !in.read_bytes(len, c.content) || !in.at_end())
        return MalformedData;
    out = std::move(c);
    return Ok;
}

}  // namespace dlms
