#include "dlms/client_session.h"

#include "dlms/cosem_association_ln.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "dlms/glo_apdu.h"
#include "dlms/hls.h"

namespace dlms {

namespace {

constexpr uint8_t kPendingSnrm = 0x93;
constexpr uint8_t kPendingDisc = 0x53;
constexpr std::size_t kChallengeSize = 16;

bool valid_index(int index)
{
    return index >= 1 && index <= 127;
}

CosemRef ref_of(const CosemObject& obj, int index)
{
    return CosemRef{obj.class_id(), obj.logical_name(), static_cast<int8_t>(index)};
}

bool is_high(Authentication a)
{
    return a == Authentication::High || a == Authentication::HighMd5 || a == Authentication::HighSha1 ||
           a == Authentication::HighGmac;
}

bool is_plain_answer(uint8_t tag)
{
    return tag == apdu::GetResponse || tag == apdu::SetResponse || tag == apdu::ActionResponse;
}

}  // namespace

ClientSession::ClientSession(SessionSettings settings)
    : settings_(std::move(settings)),
      link_(HdlcAddress::client(settings_.client_address),
            HdlcAddress::server(settings_.server_logical, settings_.server_physical, settings_.server_address_size)),
      security_(settings_.security)
{
    // The keys live in the security context only.
    settings_.security.keys = CipherKeys();
    // The wrapper rides on the open TCP connection: there is no link of its own to set up.
    if (!needs_link_setup())
        state_ = SessionState::LinkUp;
    if (settings_.learn_server_address)
        link_.learn_server();
}

std::size_t ClientSession::pdu_limit() const
{
    return aare_.initiate.max_pdu != 0 ? aare_.initiate.max_pdu : settings_.initiate.max_pdu;
}

Frames ClientSession::frames_for(const Bytes& apdu)
{
    if (settings_.framing == Framing::Hdlc)
        return link_.i_frames(apdu);
    // No segmentation here: the negotiated size bounds every request.
    if (apdu.size() > pdu_limit())
        return {};
    WrapperFrame frame{settings_.client_address, settings_.server_wport, apdu};
    Bytes out;
    if (encode_wrapper_frame(frame, out) != Ok)
        return {};
    return {std::move(out)};
}

Bytes ClientSession::snrm_request()
{
    if (!needs_link_setup())
        return Bytes();
    pending_ = kPendingSnrm;
    state_ = SessionState::Disconnected;
    return link_.snrm_frame(settings_.hdlc);
}

int ClientSession::parse_ua(const Reply& reply)
{
    if (!reply.complete() || reply.frame_kind() != FrameKind::UA)
        return reply.frame_kind() == FrameKind::DM ? RejectedFrame : UnexpectedReply;
    HdlcFrame ua;
    ua.control = control::UA;
    ua.info = reply.apdu();
    const int rc = link_.accept_ua(ua);
    if (rc == Ok)
        state_ = SessionState::LinkUp;
    return rc;
}

int ClientSession::aarq_request(Frames& out)
{
    if (state_ == SessionState::Disconnected)
        return WrongState;
    AarqParameters p;
    p.mechanism = settings_.authentication;
    p.initiate = settings_.initiate;
    if (settings_.authentication == Authentication::Low) {
        p.calling_value = settings_.password;
    } else if (is_high(settings_.authentication)) {
        challenge_ = settings_.client_challenge;
        if (challenge_.empty()) {
            const int rc = random_challenge(kChallengeSize, challenge_);
            if (rc != Ok)
                return rc;
        }
        p.calling_value = challenge_;
    } else if (settings_.authentication != Authentication::None) {
        return UnsupportedFeature;
    }
    security_.begin_association();
    if (security_.ciphering() || settings_.authentication == Authentication::HighGmac) {
        p.calling_ap_title = security_.system_title();
        p.ciphered_context = security_.ciphering();
    }
    if (security_.ciphering()) {
        const int rc = security_.protect(encode_initiate_request(p.initiate), p.user_information);
        if (rc != Ok)
            return rc;
    }
    Bytes apdu;
    const int rc = build_aarq(p, apdu);
    if (rc != Ok)
        return rc;
    out = frames_for(apdu);
    return sent(out, apdu::Aare);
}

int ClientSession::parse_aare(const Reply& reply)
{
    if (!reply.complete() || reply.command() != apdu::Aare)
        return UnexpectedReply;
    AareInfo info;
    int rc = dlms::parse_aare(reply.apdu(), info);
    if (rc != Ok)
        return rc;
    rc = aare_verdict(info);
    if (rc != Ok) {
        aare_ = info;
        return rc;
    }
    rc = accept_ciphered_initiate(info);
    aare_ = info;
    if (rc != Ok)
        return rc;
    if (is_high(settings_.authentication)) {
        if (info.responding_value.empty())
            return AuthenticationFailed;
        state_ = SessionState::AwaitingHls;
    } else {
        state_ = SessionState::Associated;
    }
    return Ok;
}

int ClientSession::accept_ciphered_initiate(AareInfo& info)
{
    const bool gmac = settings_.authentication == Authentication::HighGmac;
    if (security_.ciphering() || gmac) {
        if (security_.set_peer_system_title(info.responding_ap_title) != Ok)
            return AuthenticationFailed;
    }
    if (!security_.ciphering())
        return info.has_initiate ? Ok : AssociationRejected;
    if (info.ciphered_initiate.empty())
        return CipheringRequired;
    Bytes plain;
    // Keys that do not open the meter's answer are refused like a wrong password.
    const int rc = security_.unprotect(info.ciphered_initiate, plain);
    if (rc == CipheredApduRefused)
        return AuthenticationFailed;
    if (rc != Ok)
        return rc;
    if (parse_initiate_response(plain, info.initiate) != Ok)
        return MalformedData;
    info.has_initiate = true;
    return Ok;
}

int ClientSession::hls_pass3_request(Frames& out)
{
    if (state_ != SessionState::AwaitingHls)
        return WrongState;
    Bytes f_stoc;
    int rc = Ok;
    if (settings_.authentication == Authentication::HighGmac) {
        // The counter in f(StoC) is the one of the ciphered ACTION that carries it.
        rc = security_.challenge_response(aare_.responding_value, f_stoc);
        if (rc == Ok && !security_.ciphering())
            rc = security_.skip_counter();
    } else {
        rc = hls_function(settings_.authentication, settings_.password, aare_.responding_value, f_stoc);
    }
    if (rc != Ok)
        return rc;
    const Value param = Value::octet_string(std::move(f_stoc));
    const CosemRef ref{cosem_class::AssociationLn, Obis(0, 0, 40, 0, 0, 255),
                       static_cast<int8_t>(AssociationLnObject::kMethodReplyToHls)};
    return send_apdu(build_action_request(invoke_id_, ref, &param), apdu::ActionResponse, false, out);
}

int ClientSession::send_apdu(const Bytes& apdu, uint8_t expected, bool check_pdu_size, Frames& out)
{
    Bytes wire;
    if (security_.ciphering()) {
        const int rc = security_.protect(apdu, wire);
        if (rc != Ok)
            return rc;
    } else {
        wire = apdu;
    }
    if (check_pdu_size && aare_.initiate.max_pdu != 0 && wire.size() > aare_.initiate.max_pdu)
        return LimitExceeded;
    out = frames_for(wire);
    return sent(out, expected);
}

int ClientSession::take_ciphered(Reply& reply)
{
    const Bytes& apdu = reply.apdu();
    if (apdu.empty())
        return Ok;
    if (!is_ciphered_tag(apdu[0])) {
        // Errors the meter sends in clear (exception, service error) carry no data: let them through.
        return security_.ciphering() && is_plain_answer(apdu[0]) ? CipheringRequired : Ok;
    }
    if (!security_.ciphering())
        return UnexpectedReply;
    Bytes plain;
    int rc = security_.unprotect(apdu, plain);
    if (rc == CipheredApduRefused && state_ == SessionState::AwaitingHls)
        rc = AuthenticationFailed;
    if (rc != Ok)
        return rc;
    ReplyAssembler::replace_apdu(reply, std::move(plain));
    return Ok;
}

int ClientSession::parse_hls_pass4(const Reply& reply)
{
    if (state_ != SessionState::AwaitingHls)
        return WrongState;
    // Whatever the result code says, only the right f(CtoS) proves the meter knows the secret.
    if (!reply.complete() || reply.command() != apdu::ActionResponse || reply.result() != 0 ||
        !reply.has_value() || reply.value().type() != DataType::OctetString)
        return AuthenticationFailed;
    Bytes expected;
    if (settings_.authentication == Authentication::HighGmac) {
        if (!security_.peer_response_matches(challenge_, reply.value().bytes()))
            return AuthenticationFailed;
    } else if (hls_function(settings_.authentication, settings_.password, challenge_, expected) != Ok ||
               expected != reply.value().bytes()) {
        return AuthenticationFailed;
    }
    state_ = SessionState::Associated;
    return Ok;
}

Bytes ClientSession::disconnect_request()
{
    if (!needs_link_setup()) {
        state_ = SessionState::LinkUp;
        return Bytes();
    }
    pending_ = kPendingDisc;
    state_ = SessionState::Disconnected;
    return link_.disc_frame();
}

int ClientSession::get_request(const CosemObject& obj, int attribute, Frames& out)
{
    if (state_ != SessionState::Associated)
        return WrongState;
    if (!valid_index(attribute))
        return InvalidParameter;
    return send_apdu(build_get_request(invoke_id_, ref_of(obj, attribute)), apdu::GetResponse, false, out);
}

int ClientSession::get_request(const CosemObject& obj, int attribute, const EntrySelector& sel, Frames& out)
{
    if (state_ != SessionState::Associated)
        return WrongState;
    if (!valid_index(attribute))
        return InvalidParameter;
    return send_apdu(build_get_request(invoke_id_, ref_of(obj, attribute), 2, entry_selector_value(sel)),
                     apdu::GetResponse, false, out);
}

int ClientSession::get_request(const CosemObject& obj, int attribute, const RangeSelector& sel, Frames& out)
{
    if (state_ != SessionState::Associated)
        return WrongState;
    if (!valid_index(attribute))
        return InvalidParameter;
    return send_apdu(build_get_request(invoke_id_, ref_of(obj, attribute), 1, range_selector_value(sel)),
                     apdu::GetResponse, false, out);
}

RangeSelector ClientSession::range_for(const CosemObject& profile, const DateTime& from, const DateTime& to) const
{
    RangeSelector sel;
    sel.from = from;
    sel.to = to;
    if (const auto* pg = dynamic_cast<const ProfileGenericObject*>(&profile)) {
        if (!pg->capture_objects().empty()) {
            const CaptureObject& c = pg->capture_objects().front();
            sel.restricting = CosemRef{c.class_id, c.logical_name, c.attribute_index};
            sel.data_index = c.data_index;
        }
    }
    return sel;
}

int ClientSession::set_request(const CosemObject& obj, int attribute, const Value& value, Frames& out)
{
    if (state_ != SessionState::Associated)
        return WrongState;
    if (!valid_index(attribute))
        return InvalidParameter;
    return send_apdu(build_set_request(invoke_id_, ref_of(obj, attribute), value), apdu::SetResponse, true, out);
}

int ClientSession::set_request(const CosemObject& obj, int attribute, Frames& out)
{
    return set_request(obj, attribute, obj.attribute(attribute), out);
}

int ClientSession::action_request(const CosemObject& obj, int method, const Value* parameter, Frames& out)
{
    if (state_ != SessionState::Associated)
        return WrongState;
    if (!valid_index(method))
        return InvalidParameter;
    return send_apdu(build_action_request(invoke_id_, ref_of(obj, method), parameter), apdu::ActionResponse, true,
                     out);
}

int ClientSession::sent(Frames& out, uint8_t expected)
{
    if (out.empty())
        return InvalidParameter;
    pending_ = expected;
    unacked_segments_ = out.size() - 1;
    return Ok;
}

int ClientSession::receive(Bytes& buffer, Reply& reply)
{
    return settings_.framing == Framing::Hdlc ? receive_hdlc(buffer, reply) : receive_wrapper(buffer, reply);
}

int ClientSession::receive_wrapper(Bytes& buffer, Reply& reply)
{
    const std::size_t max_apdu = pdu_limit();
    while (true) {
        std::size_t total = 0;
        const WrapperFault fault = check_wrapper_header(buffer, max_apdu, total);
        if (fault == WrapperFault::ShortHeader)
            return Incomplete;
        if (fault != WrapperFault::None) {
            // Nothing after a broken header can be framed any more.
            buffer.clear();
            return MalformedData;
        }
        if (buffer.size() < total)
            return Incomplete;
        const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(total);
        const Bytes whole(buffer.begin(), end);
        buffer.erase(buffer.begin(), end);
        WrapperFrame frame;
        if (parse_wrapper_frame(whole, max_apdu, frame) != WrapperFault::None)
            return MalformedData;
        const int rc = receive_frame(frame, reply);
        if (rc != Incomplete)
            return rc;
    }
}

int ClientSession::receive_frame(const WrapperFrame& frame, Reply& reply)
{
    if (frame.destination != settings_.client_address || frame.source != settings_.server_wport)
        return UnacceptableFrame;
    const int rc = ReplyAssembler::take_segment(reply, frame.apdu, false);
    if (rc != Ok)
        return rc;
    return take_whole_apdu(reply);
}

int ClientSession::receive_hdlc(Bytes& buffer, Reply& reply)
{
    while (true) {
        HdlcFrame frame;
        std::size_t consumed = 0;
        const ParseStatus st = parse_frame(buffer, 0, frame, consumed);
        if (consumed != 0)
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (st == ParseStatus::NeedMore)
            return Incomplete;
        if (st == ParseStatus::Discard)
            continue;
        const int rc = receive_frame(frame, reply);
        if (rc != Incomplete)
            return rc;
    }
}

int ClientSession::receive_frame(const HdlcFrame& frame, Reply& reply)
{
    // Frames for other clients share an RS-485 line with us: not an error, just not ours.
    if (!link_.addressed_to_us(frame))
        return Incomplete;
    switch (frame.kind()) {
    case FrameKind::UA:
        if (pending_ != kPendingSnrm && pending_ != kPendingDisc)
            return UnacceptableFrame;
        if (pending_ == kPendingSnrm && link_.learning_server())
            link_.adopt_server(frame.source);
        ReplyAssembler::take_link_answer(reply, FrameKind::UA, frame.info);
        return Ok;
    case FrameKind::DM:
        if (pending_ == kPendingDisc) {
            ReplyAssembler::take_link_answer(reply, FrameKind::DM, frame.info);
            return Ok;
        }
        return RejectedFrame;
    case FrameKind::FRMR:
        return RejectedFrame;
    case FrameKind::RR: {
        // The segments of a request are numbered when it is cut; the one on its way is the
        // first the meter has not acknowledged (one frame at a time).
        const auto on_its_way = static_cast<uint8_t>((link_.send_counter() + 7 - (unacked_segments_ & 7)) & 7);
        // N(R) still at that frame: it never reached the meter.
        if (frame.receive_sequence() == on_its_way && state_ != SessionState::Disconnected)
            return ResendLastFrame;
        // The meter took one segment of our request and waits for the next; any other RR
        // (a poll while it prepares the answer) changes nothing.
        if (unacked_segments_ == 0 || frame.receive_sequence() != ((on_its_way + 1) & 7))
            return Incomplete;
        --unacked_segments_;
        ReplyAssembler::take_link_answer(reply, FrameKind::RR, Bytes());
        return Ok;
    }
    case FrameKind::RNR:
        return Incomplete;
    case FrameKind::I:
        break;
    default:
        return UnacceptableFrame;
    }
    // The frame taken last, once more: sent again after a poll of ours while the first copy was
    // only late. HDLC discards a repeat.
    if (frame.send_sequence() == ((link_.receive_counter() + 7) & 7) && state_ != SessionState::Disconnected)
        return Incomplete;
    if (link_.accept_incoming(frame) != Ok)
        return UnacceptableFrame;
    const int rc = ReplyAssembler::take_segment(reply, frame.info, frame.segmented);
    if (rc != Ok || frame.segmented)
        return rc;
    return take_whole_apdu(reply);
}

int ClientSession::take_whole_apdu(Reply& reply)
{
    int rc = take_ciphered(reply);
    if (rc != Ok)
        return rc;
    rc = ReplyAssembler::take_apdu(reply);
    if (rc >= InvalidParameter)
        return rc;  // the stack's own failures carry no usable invoke id
    const uint8_t cmd = reply.command();
    const bool xdlms = cmd == apdu::GetResponse || cmd == apdu::SetResponse || cmd == apdu::ActionResponse;
    if (xdlms && (reply.invoke_id() & 0x0F) != (invoke_id_ & 0x0F))
        return UnexpectedReply;
    if (xdlms && pending_ != 0 && cmd != pending_)
        return UnexpectedReply;
    // A refused pass 3 ends the login here; parse_hls_pass4 gives the same verdict for result 0.
    if (state_ == SessionState::AwaitingHls && cmd == apdu::ActionResponse && rc > 0 && rc <= 255)
        return AuthenticationFailed;
    return rc;
}

int ClientSession::poll_after_timeout(Bytes& out) const
{
    if (settings_.framing != Framing::Hdlc)
        return UnsupportedFeature;
    if (pending_ == kPendingDisc) {
        out = link_.disc_frame();
        return Ok;
    }
    if (state_ == SessionState::Disconnected)
        return WrongState;  // no UA yet: a meter that never answered is not polled again
    out = link_.rr_frame();
    return Ok;
}

int ClientSession::next_request(const Reply& reply, Bytes& out)
{
    switch (reply.more()) {
    case MoreData::Segment:
        out = link_.rr_frame();
        return Ok;
    case MoreData::Block: {
        Bytes wire = build_get_next_request(invoke_id_, reply.block_number());
        if (security_.ciphering()) {
            Bytes plain = std::move(wire);
            const int rc = security_.protect(plain, wire);
            if (rc != Ok)
                return rc;
        }
        Frames frames = frames_for(wire);
        if (frames.size() != 1)
            return InvalidParameter;
        out = std::move(frames.front());
        return Ok;
    }
    case MoreData::None:
        break;
    }
    return WrongState;
}

int ClientSession::update_object(CosemObject& obj, int attribute, const Reply& reply) const
{
    if (!reply.complete() || !reply.has_value())
        return UnexpectedReply;
    return obj.set_attribute(attribute, reply.value());
}

int ClientSession::update_object(CosemObject& obj, int attribute, Reply&& reply) const
{
    if (!reply.complete() || !reply.has_value())
        return UnexpectedReply;
    return obj.take_attribute(attribute, reply.take_value());
}

}  // namespace dlms
