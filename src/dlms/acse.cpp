#include "dlms/acse.h"

#include "ber.h"
#include "dlms/error.h"

namespace dlms {

namespace {

constexpr uint8_t kInitiateRequestTag = 0x01;
constexpr uint8_t kInitiateResponseTag = 0x08;
constexpr uint8_t kGloInitiateResponseTag = 0x28;

void put_conformance(Bytes& out, uint32_t c)
{
    // [APPLICATION 31] IMPLICIT BIT STRING (SIZE(24)): 5F 1F, length 4, no unused bits.
    out.insert(out.end(), {0x5F, 0x1F, 0x04, 0x00});
    out.push_back(static_cast<uint8_t>(c >> 16));
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
}

bool read_conformance(ByteReader& in, uint32_t& c)
{
    uint8_t t1 = 0, t2 = 0, len = 0, unused = 0, a = 0, b = 0, d = 0;
    if (!in.read_u8(t1) || !in.read_u8(t2) || !in.read_u8(len) || t1 != 0x5F || t2 != 0x1F || len != 4 ||
        !in.read_u8(unused) || !in.read_u8(a) || !in.read_u8(b) || !in.read_u8(d))
        return false;
    c = (static_cast<uint32_t>(a) << 16) | (static_cast<uint32_t>(b) << 8) | d;
    return true;
}

// A-XDR OPTIONAL: 00 absent, 01 then the value.
bool skip_optional(ByteReader& in, bool octet_string)
{
    uint8_t present = 0;
    if (!in.read_u8(present))
        return false;
    if (present == 0)
        return true;
    if (octet_string) {
        std::size_t len = 0;
        return in.read_length(len) && in.skip(len);
    }
    return in.skip(1);
}

}  // namespace

Bytes encode_initiate_request(const InitiateRequest& r)
{
    // No dedicated key, response-allowed default (true), no proposed QoS.
    Bytes out{kInitiateRequestTag, 0x00, 0x00, 0x00, r.dlms_version};
    put_conformance(out, r.conformance);
    out.push_back(static_cast<uint8_t>(r.max_pdu >> 8));
    out.push_back(static_cast<uint8_t>(r.max_pdu));
    return out;
}

int parse_initiate_request(const Bytes& data, InitiateRequest& out)
{
    ByteReader in(data);
    uint8_t tag = 0;
    InitiateRequest r;
    if (!in.read_u8(tag) || tag != kInitiateRequestTag)
        return MalformedData;
    if (!skip_optional(in, true) || !skip_optional(in, false) || !skip_optional(in, false))
        return MalformedData;
    if (!in.read_u8(r.dlms_version) || !read_conformance(in, r.conformance) || !in.read_u16(r.max_pdu))
        return MalformedData;
    out = r;
    return Ok;
}

Bytes encode_initiate_response(const InitiateResponse& r)
{
    Bytes out{kInitiateResponseTag, 0x00, r.dlms_version};
    put_conformance(out, r.conformance);
    out.push_back(static_cast<uint8_t>(r.max_pdu >> 8));
    out.push_back(static_cast<uint8_t>(r.max_pdu));
    out.push_back(static_cast<uint8_t>(r.vaa_name >> 8));
    out.push_back(static_cast<uint8_t>(r.vaa_name));
    return out;
}

int parse_initiate_response(const Bytes& data, InitiateResponse& out)
{
    ByteReader in(data);
    uint8_t tag = 0;
    InitiateResponse r;
    if (!in.read_u8(tag) || tag != kInitiateResponseTag || !skip_optional(in, false))
        return MalformedData;
    if (!in.read_u8(r.dlms_version) || !read_conformance(in, r.conformance) || !in.read_u16(r.max_pdu) ||
        !in.read_u16(r.vaa_name))
        return MalformedData;
    out = r;
    return Ok;
}

int build_aarq(const AarqParameters& p, Bytes& out)
{
    Bytes body;
    ber::put_tlv(body, 0xA1, [&p] {
        Bytes oid{0x06, 0x07};
        const Bytes id = ber::object_identifier(1, p.ciphered_context ? 3 : 1);
        oid.insert(oid.end(), id.begin(), id.end());
        return oid;
    }());
    if (!p.calling_ap_title.empty()) {
        if (p.calling_ap_title.size() > 0x7F)
            return InvalidParameter;
        Bytes title;
        ber::put_tlv(title, 0x04, p.calling_ap_title);
        ber::put_tlv(body, 0xA6, title);
    }
    if (p.mechanism != Authentication::None) {
        const bool high = p.mechanism != Authentication::Low;
        if (high && (p.calling_value.size() < 8 || p.calling_value.size() > 64))
            return InvalidParameter;
        if (p.calling_value.size() > 0x7F)
            return InvalidParameter;
        body.insert(body.end(), {0x8A, 0x02, 0x07, 0x80});  // sender requirements: authentication
        ber::put_tlv(body, 0x8B, ber::object_identifier(2, static_cast<uint8_t>(p.mechanism)));
        Bytes value;
        ber::put_tlv(value, 0x80, p.calling_value);  // GraphicString choice
        ber::put_tlv(body, 0xAC, value);
    }
    Bytes user;
    ber::put_tlv(user, 0x04, p.user_information.empty() ? encode_initiate_request(p.initiate) : p.user_information);
    ber::put_tlv(body, 0xBE, user);
    out.clear();
    ber::put_tlv(out, 0x60, body);
    return Ok;
}

int parse_aare(const Bytes& apdu, AareInfo& out)
{
    ByteReader in(apdu);
    uint8_t tag = 0;
    ByteReader body;
    if (!ber::read_tlv(in, tag, body) || tag != 0x61)
        return MalformedData;
    AareInfo a;
    bool has_result = false;
    while (!body.at_end()) {
        ByteReader c;
        if (!ber::read_tlv(body, tag, c))
            return MalformedData;
        switch (tag) {
        case 0xA1: {
            uint8_t id = 0;
            if (!ber::parse_dlms_oid(c, 1, id))
                return MalformedData;
            a.ln_context = id == 1 || id == 3;
            break;
        }
        case 0xA2: {  // result: INTEGER
            uint8_t t = 0, len = 0;
            if (!c.read_u8(t) || !c.read_u8(len) || t != 0x02 || len != 1 || !c.read_u8(a.result))
                return MalformedData;
            has_result = true;
            break;
        }
        case 0xA3: {  // result-source-diagnostic: [1] user or [2] provider, then INTEGER
            ByteReader inner;
            uint8_t t = 0, len = 0;
            if (!ber::read_tlv(c, tag, inner) || (tag != 0xA1 && tag != 0xA2) || !inner.read_u8(t) ||
                !inner.read_u8(len) || t != 0x02 || len != 1 || !inner.read_u8(a.diagnostic))
                return MalformedData;
            a.diagnostic_source = tag == 0xA1 ? 1 : 2;
            break;
        }
        case 0x89: {
            uint8_t id = 0;
            if (!ber::parse_dlms_oid(c, 2, id))
                return MalformedData;
            a.mechanism = static_cast<Authentication>(id);
            break;
        }
        case 0xA4: {  // responding-AP-title: OCTET STRING
            ByteReader inner;
            if (!ber::read_tlv(c, tag, inner) || tag != 0x04 ||
                !inner.read_bytes(inner.remaining(), a.responding_ap_title))
                return MalformedData;
            break;
        }
        case 0xAA: {
            ByteReader inner;
            if (!ber::read_tlv(c, tag, inner) || tag != 0x80 || !inner.read_bytes(inner.remaining(), a.responding_value))
                return MalformedData;
            break;
        }
        case 0xBE: {
            ByteReader inner;
            Bytes data;
            if (!ber::read_tlv(c, tag, inner) || tag != 0x04 || !inner.read_bytes(inner.remaining(), data) ||
                data.empty())
                return MalformedData;
            if (data[0] == kInitiateResponseTag) {
                if (parse_initiate_response(data, a.initiate) != Ok)
                    return MalformedData;
                a.has_initiate = true;
            } else if (data[0] == kGloInitiateResponseTag) {
                a.ciphered_initiate = std::move(data);
            } else {
                a.has_service_error = true;
                a.service_error = data;
            }
            break;
        }
        default:
            break;  // protocol version, AP titles, invocation ids, requirements: not needed here
        }
    }
    if (!has_result)
        return MalformedData;
    out = std::move(a);
    return Ok;
}

int aare_verdict(const AareInfo& aare)
{
    constexpr uint8_t kContextNotSupported = 2;
    constexpr uint8_t kAuthenticationFailure = 13;
    const bool user_diag = aare.diagnostic_source == 1;
    if (aare.result != 0) {
        if (!aare.ln_context || (user_diag && aare.diagnostic == kContextNotSupported))
            return LogicalNameReferencingRefused;
        if (user_diag && aare.diagnostic >= 11 && aare.diagnostic <= kAuthenticationFailure + 1)
            return AuthenticationFailed;
        return AssociationRejected;
    }
    if (!aare.ln_context)
        return LogicalNameReferencingRefused;
    if (!aare.has_initiate && aare.ciphered_initiate.empty())
        return aare.has_service_error ? AssociationRejected : MalformedData;
    return Ok;
}

}  // namespace dlms
