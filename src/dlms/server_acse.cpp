#include "dlms/server_acse.h"

#include "ber.h"
#include "dlms/error.h"

namespace dlms {

namespace {

constexpr uint8_t kGloInitiateRequestTag = 0x21;

}  // namespace

int parse_aarq(const Bytes& apdu, AarqInfo& out)
{
    ByteReader in(apdu);
    uint8_t tag = 0;
    ByteReader body;
    if (!ber::read_tlv(in, tag, body) || tag != 0x60)
        return MalformedData;
    AarqInfo q;
    bool has_context = false;
    while (!body.at_end()) {
        ByteReader c;
        if (!ber::read_tlv(body, tag, c))
            return MalformedData;
        switch (tag) {
        case 0xA1: {
            uint8_t id = 0;
            if (!ber::parse_dlms_oid(c, 1, id))
                return MalformedData;
            q.ln_context = id == 1 || id == 3;
            q.ciphered_context = id == 3 || id == 4;
            has_context = true;
            break;
        }
        case 0x8B: {
            uint8_t id = 0;
            if (!ber::parse_dlms_oid(c, 2, id))
                return MalformedData;
            q.mechanism = static_cast<Authentication>(id);
            q.has_mechanism = true;
            break;
        }
        case 0xA6: {  // calling-AP-title: OCTET STRING
            ByteReader inner;
            if (!ber::read_tlv(c, tag, inner) || tag != 0x04 || !inner.read_bytes(inner.remaining(), q.calling_ap_title))
                return MalformedData;
            break;
        }
        case 0xAC: {
            ByteReader inner;
            if (!ber::read_tlv(c, tag, inner) || tag != 0x80 || !inner.read_bytes(inner.remaining(), q.calling_value))
                return MalformedData;
            break;
        }
        case 0xBE: {
            ByteReader inner;
            Bytes data;
            if (!ber::read_tlv(c, tag, inner) || tag != 0x04 || !inner.read_bytes(inner.remaining(), data))
                return MalformedData;
            if (!data.empty() && data[0] == kGloInitiateRequestTag) {
                q.ciphered_initiate = std::move(data);
                break;
            }
            if (parse_initiate_request(data, q.initiate) != Ok)
                return MalformedData;
            q.has_initiate = true;
            break;
        }
        default:
            break;  // protocol version, AP titles, sender requirements
        }
    }
    if (!has_context)
        return MalformedData;
    out = std::move(q);
    return Ok;
}

Bytes build_aare(const AareParameters& p)
{
    Bytes body;
    Bytes context{0x06, 0x07};
    const Bytes oid = ber::object_identifier(1, p.ln_context ? (p.ciphered_context ? 3 : 1) : 2);
    context.insert(context.end(), oid.begin(), oid.end());
    ber::put_tlv(body, 0xA1, context);
    ber::put_tlv(body, 0xA2, Bytes{0x02, 0x01, p.result});
    ber::put_tlv(body, 0xA3, Bytes{0xA1, 0x03, 0x02, 0x01, p.diagnostic});
    if (!p.responding_ap_title.empty()) {
        Bytes title;
        ber::put_tlv(title, 0x04, p.responding_ap_title);
        ber::put_tlv(body, 0xA4, title);
    }
    if (p.mechanism != Authentication::None && p.mechanism != Authentication::Low && p.result == 0) {
        body.insert(body.end(), {0x88, 0x02, 0x07, 0x80});
        ber::put_tlv(body, 0x89, ber::object_identifier(2, static_cast<uint8_t>(p.mechanism)));
        Bytes value;
        ber::put_tlv(value, 0x80, p.responding_value);
        ber::put_tlv(body, 0xAA, value);
    }
    Bytes user;
    ber::put_tlv(user, 0x04, !p.service_error.empty()      ? p.service_error
                             : !p.user_information.empty() ? p.user_information
                                                            : encode_initiate_response(p.initiate));
    ber::put_tlv(body, 0xBE, user);
    Bytes out;
    ber::put_tlv(out, 0x61, body);
    return out;
}

}  // namespace dlms
