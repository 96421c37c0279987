#include "dlms/security_context.h"

#include "dlms/error.h"
#include "dlms/glo_apdu.h"

#include <algorithm>

namespace dlms {

namespace {

constexpr uint64_t kCounterEnd = uint64_t{1} << 32;

}  // namespace

SecurityContext::SecurityContext(SecuritySettings settings) : settings_(std::move(settings))
{
    next_ = settings_.invocation_counter;
    if (!settings_.reserve && settings_.limit == 0)
        settings_.limit = kCounterEnd;
}

void SecurityContext::change_keys(const CipherKeys& keys, SecuritySettings next)
{
    settings_.keys = keys;
    settings_.limit = next.limit;
    settings_.reserve = std::move(next.reserve);
    if (!settings_.reserve && settings_.limit == 0)
        settings_.limit = kCounterEnd;
    next_ = std::max<uint64_t>(next_, next.invocation_counter);
}

int SecurityContext::set_peer_system_title(const Bytes& title)
{
    if (title.size() != kSystemTitleSize)
        return InvalidParameter;
    peer_title_ = title;
    return Ok;
}

int SecurityContext::take_counter(uint32_t& out, bool use)
{
    if (next_ >= kCounterEnd)
        return InvocationCounterExhausted;
    if (next_ >= settings_.limit) {
        // The new end must be stored before the first counter of the block goes out.
        uint64_t limit = settings_.limit;
        if (!settings_.reserve || !settings_.reserve(next_, limit) || limit <= next_)
            return InvocationCounterExhausted;
        settings_.limit = limit;
    }
    out = static_cast<uint32_t>(next_);
    if (use)
        ++next_;
    return Ok;
}

int SecurityContext::protect(const Bytes& apdu, Bytes& out)
{
    if (!ciphering() || apdu.empty())
        return InvalidParameter;
    const uint8_t glo = glo_tag_for(apdu[0]);
    if (glo == 0)
        return UnsupportedFeature;
    SecurityHeader h{static_cast<uint8_t>(settings_.policy), 0};
    int rc = take_counter(h.invocation_counter, false);
    if (rc != Ok)
        return rc;
    CipheredApdu c;
    rc = protect_content(settings_.keys, settings_.system_title, h, apdu, c.content);
    if (rc != Ok)
        return rc;
    ++next_;
    // The Initiate travels only in its own glo envelope inside the AARQ/AARE.
    const bool general = settings_.general_glo && glo != apdu::GloInitiateRequest && glo != apdu::GloInitiateResponse;
    c.tag = general ? apdu::GeneralGloCiphering : glo;
    if (general)
        c.system_title = settings_.system_title;
    out = encode_ciphered_apdu(c);
    return Ok;
}

int SecurityContext::unprotect(const Bytes& apdu, Bytes& out)
{
    CipheredApdu c;
    int rc = decode_ciphered_apdu(apdu, c);
    if (rc != Ok)
        return rc;
    if (peer_title_.size() != kSystemTitleSize)
        return CipheredApduRefused;
    if (c.tag == apdu::GeneralGloCiphering && c.system_title != peer_title_)
        return CipheredApduRefused;
    // Look at the header first: a replay or a weaker policy is refused before any key is used.
    ByteReader in(c.content);
    SecurityHeader h;
    rc = read_security_header(in, h);
    if (rc != Ok)
        return rc;
    const uint8_t required = static_cast<uint8_t>(settings_.policy);
    if ((h.control & required) != required)
        return CipheringRequired;
    if (peer_seen_ && h.invocation_counter <= peer_last_)
        return ReplayRefused;
    Bytes plain;
    rc = unprotect_content(settings_.keys, peer_title_, c.content, h, plain);
    if (rc != Ok)
        return rc;
    if (plain.empty() || (c.tag != apdu::GeneralGloCiphering && glo_tag_for(plain[0]) != c.tag))
        return MalformedData;
    peer_seen_ = true;
    peer_last_ = h.invocation_counter;
    out = std::move(plain);
    return Ok;
}

int SecurityContext::challenge_response(const Bytes& challenge, Bytes& out)
{
    uint32_t ic = 0;
    const int rc = take_counter(ic, false);
    if (rc != Ok)
        return rc;
    return gmac_challenge_response(settings_.keys, settings_.system_title, ic, challenge, out);
}

int SecurityContext::skip_counter()
{
    uint32_t ic = 0;
    return take_counter(ic, true);
}

bool SecurityContext::peer_response_matches(const Bytes& challenge, const Bytes& response) const
{
    return peer_title_.size() == kSystemTitleSize &&
           gmac_response_matches(settings_.keys, peer_title_, challenge, response);
}

}  // namespace dlms
