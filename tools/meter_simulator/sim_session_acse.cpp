// The association part of a meter session: AARQ/AARE and passes 3 and 4 of high-level
// authentication, with the diagnostics a meter gives when it refuses.
#include "dlms/error.h"
#include "dlms/glo_apdu.h"
#include "dlms/hls.h"
#include "dlms/server_acse.h"
#include "sim_log.h"
#include "sim_session.h"

namespace sim {

namespace {

constexpr uint8_t kRejectedPermanent = 1;
// acse-service-user diagnostics
constexpr uint8_t kNoReasonGiven = 1, kContextNotSupported = 2, kMechanismNotRecognised = 11,
                  kMechanismRequired = 12, kAuthenticationFailure = 13, kAuthenticationRequired = 14;
// Confirmed-Service-Error: initiateError, initiate: dlms-version-too-low, incompatible-conformance,
// pdu-size-too-short.
const dlms::Bytes kVersionTooLow{0x0E, 0x01, 0x06, 0x01};
const dlms::Bytes kIncompatibleConformance{0x0E, 0x01, 0x06, 0x02};
const dlms::Bytes kPduTooShort{0x0E, 0x01, 0x06, 0x03};
constexpr uint16_t kMinClientPdu = 16;
constexpr std::size_t kChallengeSize = 16;
constexpr uint32_t kPublicClient = 16;

// Each client address has its own association, bound to one mechanism, as in a meter: the
// public client without authentication, the reading client with the password, the high-level
// client. False for an address the meter has no association for.
bool bound_mechanism(uint32_t client_address, dlms::Authentication required, dlms::Authentication& out)
{
    switch (client_address) {
    case 16: out = dlms::Authentication::None; return true;
    case 32: out = dlms::Authentication::Low; return true;
    case 48:
        out = required == dlms::Authentication::HighGmac ? required : dlms::Authentication::High;
        return true;
    default: return false;
    }
}

bool is_high(dlms::Authentication a)
{
    return a == dlms::Authentication::High || a == dlms::Authentication::HighGmac;
}

const char* mechanism_name(dlms::Authentication a)
{
    switch (a) {
    case dlms::Authentication::None: return "none";
    case dlms::Authentication::Low: return "low";
    case dlms::Authentication::High: return "high";
    case dlms::Authentication::HighGmac: return "high_gmac";
    default: return "unsupported";
    }
}

}  // namespace

dlms::Bytes MeterSession::reject_aarq(uint8_t diagnostic, const dlms::Bytes& service_error, bool ln_context)
{
    dlms::AareParameters p;
    p.ln_context = ln_context;
    p.result = kRejectedPermanent;
    p.diagnostic = diagnostic;
    p.service_error = service_error;
    p.initiate.conformance = server_conformance();
    p.initiate.max_pdu = meter_.settings().max_pdu;
    log::info(meter_.number(), "AARQ refused, diagnostic " + std::to_string(diagnostic));
    return dlms::build_aare(p);
}

dlms::Bytes MeterSession::answer_aarq(const dlms::Bytes& apdu)
{
    reset_association();
    dlms::AarqInfo q;
    if (dlms::parse_aarq(apdu, q) != dlms::Ok)
        return reject_aarq(kNoReasonGiven, {});
    const bool ciphered = meter_.security().ciphering();
    if (!q.ln_context || q.ciphered_context != ciphered)
        return reject_aarq(kContextNotSupported, {}, q.ln_context);
    const bool gmac = meter_.settings().authentication == dlms::Authentication::HighGmac;
    if ((ciphered || gmac) && meter_.begin_ciphered_association(q.calling_ap_title) != dlms::Ok) {
        ++meter_.counters().auth_failures;
        log::info(meter_.number(), "AARQ without the client's system title refused");
        return reject_aarq(kAuthenticationFailure, {});
    }
    std::string why;
    if (ciphered && open_ciphered_initiate(q, why) != dlms::Ok) {
        ++meter_.counters().auth_failures;
        log::info(meter_.number(), "AARQ refused: " + why);
        return reject_aarq(kAuthenticationFailure, {});
    }
    if (!q.has_initiate)
        return reject_aarq(kNoReasonGiven, {});
    if (q.initiate.dlms_version < 6)
        return reject_aarq(kNoReasonGiven, kVersionTooLow);
    const uint32_t conformance = q.initiate.conformance & server_conformance();
    const uint32_t services = dlms::conformance::bit(19) | dlms::conformance::bit(20) | dlms::conformance::bit(23);
    if ((conformance & services) == 0)
        return reject_aarq(kNoReasonGiven, kIncompatibleConformance);
    if (q.initiate.max_pdu < kMinClientPdu)
        return reject_aarq(kNoReasonGiven, kPduTooShort);

    const dlms::Authentication asked = q.has_mechanism ? q.mechanism : dlms::Authentication::None;
    const dlms::Authentication required = meter_.settings().authentication;
    MeterCounters& counters = meter_.counters();
    const std::string who = "AARQ " + std::string(mechanism_name(asked)) + " from client " +
                            std::to_string(client_sap());
    dlms::Authentication bound = dlms::Authentication::None;
    if (!bound_mechanism(client_sap(), required, bound)) {
        ++counters.auth_failures;
        log::info(meter_.number(), who + ": no association for this client address");
        return reject_aarq(kNoReasonGiven, {});
    }
    if (asked != bound) {
        ++counters.auth_failures;
        log::info(meter_.number(), who + ": this client address is bound to " + mechanism_name(bound));
        return reject_aarq(asked == dlms::Authentication::None ? kMechanismRequired : kMechanismNotRecognised, {});
    }
    // Every meter keeps its public association, whatever it wants from the others: the client
    // that does not know the password can still find out which meter it reached.
    const bool public_client = client_sap() == kPublicClient && asked == dlms::Authentication::None;
    if (asked != required && !public_client) {
        ++counters.auth_failures;
        log::info(meter_.number(), who + ": this meter wants " + mechanism_name(required));
        return reject_aarq(asked == dlms::Authentication::None ? kMechanismRequired : kMechanismNotRecognised, {});
    }
    const bool refuse = fault_hits(FaultKind::RefusePassword, ++associations_);
    if (asked == dlms::Authentication::Low && (refuse || q.calling_value != meter_.secret())) {
        ++counters.auth_failures;
        meter_.record_event(event::kAccessLog, {event::kAuthenticationFailed, interface_, client_sap(), 1});
        log::info(meter_.number(), who + ": wrong password");
        return reject_aarq(kAuthenticationFailure, {});
    }
    if (is_high(asked) && (q.calling_value.size() < 8 || q.calling_value.size() > 64)) {
        ++counters.auth_failures;
        log::info(meter_.number(), who + ": client challenge of " + std::to_string(q.calling_value.size()) + " bytes");
        return reject_aarq(kAuthenticationFailure, {});
    }

    dlms::AareParameters p;
    p.initiate.conformance = conformance;
    p.initiate.max_pdu = meter_.settings().max_pdu;
    p.mechanism = asked;
    view_.client_sap = static_cast<uint8_t>(client_sap());
    view_.mechanism = asked;
    view_.conformance = conformance;
    view_.client_max_pdu = q.initiate.max_pdu;
    view_.public_only = public_client && required != dlms::Authentication::None;
    view_.server_max_pdu = meter_.settings().max_pdu;
    if (ciphered || gmac)
        p.responding_ap_title = meter_.settings().system_title;
    if (ciphered) {
        p.ciphered_context = true;
        if (meter_.security().protect(dlms::encode_initiate_response(p.initiate), p.user_information) != dlms::Ok)
            return reject_aarq(kNoReasonGiven, {});
    }
    if (is_high(asked)) {
        if (dlms::random_challenge(kChallengeSize, server_challenge_) != dlms::Ok)
            return reject_aarq(kNoReasonGiven, {});
        client_challenge_ = q.calling_value;
        refuse_pending_ = refuse;
        p.diagnostic = kAuthenticationRequired;
        p.responding_value = server_challenge_;
        state_ = State::Pending;
        log::info(meter_.number(), who + ": accepted, waiting for pass 3");
    } else {
        state_ = State::Associated;
        view_.associated = true;
        ++counters.associations;
        log::info(meter_.number(), who + (view_.public_only ? ": associated (public: identification only)" : ": associated"));
    }
    return dlms::build_aare(p);
}

int MeterSession::open_ciphered_initiate(dlms::AarqInfo& q, std::string& why)
{
    if (q.ciphered_initiate.empty()) {
        why = "plain InitiateRequest where ciphering is required";
        return dlms::CipheringRequired;
    }
    dlms::Bytes plain;
    int rc = meter_.security().unprotect(q.ciphered_initiate, plain);
    if (rc == dlms::Ok)
        rc = dlms::parse_initiate_request(plain, q.initiate);
    if (rc != dlms::Ok) {
        why = dlms::error_message(rc);
        return rc;
    }
    meter_.remember_client_counter();
    q.has_initiate = true;
    return dlms::Ok;
}

// f(StoC) checked and f(CtoS) made with the meter's mechanism; GMAC uses the counter of the
// ACTION answer that carries f(CtoS), as the client does for f(StoC).
bool MeterSession::check_hls(const dlms::ServerRequest& r, dlms::Bytes& answer)
{
    if (refuse_pending_ || !r.has_data || r.data.type() != dlms::DataType::OctetString)
        return false;
    if (view_.mechanism == dlms::Authentication::HighGmac) {
        dlms::SecurityContext& sec = meter_.security();
        if (!sec.peer_response_matches(server_challenge_, r.data.bytes()) ||
            sec.challenge_response(client_challenge_, answer) != dlms::Ok)
            return false;
        return sec.ciphering() || sec.skip_counter() == dlms::Ok;
    }
    dlms::Bytes expected;
    return dlms::hls_function(dlms::Authentication::High, meter_.secret(), server_challenge_, expected) == dlms::Ok &&
           expected == r.data.bytes() &&
           dlms::hls_function(dlms::Authentication::High, meter_.secret(), client_challenge_, answer) == dlms::Ok;
}

dlms::Bytes MeterSession::answer_hls(const dlms::ServerRequest& r)
{
    MeterCounters& counters = meter_.counters();
    dlms::Bytes answer;
    if (check_hls(r, answer)) {
        state_ = State::Associated;
        view_.associated = true;
        ++counters.associations;
        log::info(meter_.number(), "pass 3 accepted: associated with high authentication");
        const dlms::Value reply = dlms::Value::octet_string(std::move(answer));
        return dlms::build_action_response(r.invoke_id, dlms::Ok, &reply);
    }
    ++counters.auth_failures;
    meter_.record_event(event::kAccessLog, {event::kAuthenticationFailed, interface_, view_.client_sap, 1});
    log::info(meter_.number(), "pass 3 refused: wrong password");
    reset_association();
    return dlms::build_action_response(r.invoke_id, dlms::ReadWriteDenied, nullptr);
}

}  // namespace sim
