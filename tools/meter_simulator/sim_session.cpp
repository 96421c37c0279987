#include "sim_session.h"

#include "dlms/error.h"
#include "dlms/glo_apdu.h"
#include "dlms/value_codec.h"
#include "sim_log.h"
#include "sim_quirks.h"

namespace sim {

namespace {

constexpr uint8_t kServiceNotAllowed = 1, kServiceUnknown = 2;
constexpr uint8_t kOperationNotPossible = 1, kServiceNotSupported = 2, kOtherServiceError = 3;
// C4 02 iid last block(4) choice length(up to 3): what a data block adds to its raw bytes.
constexpr std::size_t kBlockOverhead = 12;
constexpr std::size_t kSmallBlock = 8;
constexpr std::size_t kSmallSegment = 16;

std::string describe(const dlms::CosemRef& ref, const char* what)
{
    return std::to_string(ref.class_id) + " " + ref.logical_name.to_string() + " " + what + " " +
           std::to_string(static_cast<int>(ref.index));
}

std::string outcome(int rc)
{
    return rc == dlms::Ok ? "ok" : "refused (" + std::to_string(rc) + ", " + dlms::error_message(rc) + ")";
}

// Secrets (the association's attribute 7, methods 1 and 2; the wrapped keys of a key transfer)
// never reach the log.
bool carries_secret(const dlms::CosemRef& ref)
{
    constexpr uint16_t kSecuritySetup = 64;
    return (ref.class_id == dlms::cosem_class::AssociationLn && (ref.index == 1 || ref.index == 2 || ref.index == 7)) ||
           (ref.class_id == kSecuritySetup && ref.index == 2);
}

std::string data_text(const dlms::ServerRequest& r, const char* prefix, const char* suffix)
{
    if (!r.has_data)
        return std::string();
    return prefix + (carries_secret(r.target) ? std::string("<secret>") : r.data.to_string()) + suffix;
}

std::string selector_text(const dlms::ServerRequest& r)
{
    if (!r.has_selector)
        return std::string();
    const auto& f = r.selector_parameters.items();
    if (r.selector == 2 && f.size() == 4)
        return " entries " + f[0].to_string() + ".." + f[1].to_string() + " columns " + f[2].to_string() + ".." +
               f[3].to_string();
    if (r.selector == 1 && f.size() == 4)
        return " range " + f[1].as_date_time().to_string() + " .. " + f[2].as_date_time().to_string();
    return " selector " + std::to_string(r.selector);
}

}  // namespace

MeterSession::MeterSession(MeterModel& meter, const dlms::HdlcAddress& address, uint8_t interface)
    : meter_(meter), link_(address, dlms::HdlcParameters{meter.settings().max_info, meter.settings().max_info, 1, 1}),
      interface_(interface),
      rng_(hash_of(meter.settings().seed, 0x5E55, meter.counters().links * 7919 + meter.counters().frames_in))
{
    view_.interface = interface;
}

MeterSession::~MeterSession() = default;

void MeterSession::reset_association()
{
    state_ = State::Idle;
    blocks_.reset();
    refuse_pending_ = false;
    view_ = AssociationView();
    view_.interface = interface_;
}

void MeterSession::handle_frame(const dlms::HdlcFrame& frame, std::vector<Emission>& out)
{
    MeterCounters& counters = meter_.counters();
    ++counters.frames_in;
    std::vector<dlms::Bytes> frames;
    dlms::Bytes apdu;
    switch (link_.handle_frame(frame, frames, apdu)) {
    case dlms::ServerEvent::Connected:
        reset_association();
        ++counters.links;
        log::info(meter_.number(), "link up for client " + std::to_string(link_.client_address().upper) +
                                       ", max info " + std::to_string(link_.parameters().max_info_tx) + "/" +
                                       std::to_string(link_.parameters().max_info_rx));
        break;
    case dlms::ServerEvent::Disconnected:
        reset_association();
        log::info(meter_.number(), "link down (DISC)");
        break;
    case dlms::ServerEvent::Apdu: {
        segment_size_ = 0;
        const dlms::Bytes answer = handle_apdu(apdu);
        if (!answer.empty())
            link_.send_apdu(answer, frames, segment_size_);
        break;
    }
    case dlms::ServerEvent::Rejected:
        log::info(meter_.number(), "frame refused by the link (control " + std::to_string(frame.control) + ")");
        break;
    case dlms::ServerEvent::None:
        break;
    }
    for (dlms::Bytes& f : frames)
        send_frame(std::move(f), out);
}

void MeterSession::handle_frame(const dlms::WrapperFrame& frame, std::vector<Emission>& out)
{
    ++meter_.counters().frames_in;
    // A new client wPort is a new association, as an AARQ from another client address would be.
    if (frame.source != wrapper_client_) {
        reset_association();
        wrapper_client_ = frame.source;
        ++meter_.counters().links;
    }
    const dlms::Bytes answer = handle_apdu(frame.apdu);
    if (answer.empty())
        return;
    dlms::Bytes bytes;
    if (dlms::encode_wrapper_frame(dlms::WrapperFrame{frame.destination, frame.source, answer}, bytes) == dlms::Ok)
        send_frame(std::move(bytes), out);
}

bool MeterSession::fault_hits(FaultKind kind, uint32_t ordinal, const FaultSpec** hit)
{
    for (const FaultSpec& f : meter_.settings().faults) {
        if (f.kind != kind || !f.in_window(ordinal))
            continue;
        if (f.probability < 1.0 && !(rng_.uniform() < f.probability))
            continue;
        ++meter_.counters().faults;
        log::warning(meter_.number(), std::string("fault ") + fault_name(kind) + " (" + std::to_string(ordinal) + ")");
        if (hit != nullptr)
            *hit = &f;
        return true;
    }
    return false;
}

void MeterSession::send_frame(dlms::Bytes frame, std::vector<Emission>& out)
{
    if (frame.empty())
        return;
    ++meter_.counters().frames_out;
    const uint32_t n = ++frames_sent_;
    Emission e;
    const FaultSpec* hit = nullptr;
    if (fault_hits(FaultKind::NoAnswer, n))
        return;
    if (fault_hits(FaultKind::Drop, n)) {
        e.close = true;
        out.push_back(std::move(e));
        return;
    }
    if (fault_hits(FaultKind::Delay, n, &hit))
        e.delay_ms = hit->delay_ms;
    if (fault_hits(FaultKind::Garbage, n)) {
        for (uint8_t& b : frame) {
            b = static_cast<uint8_t>(rng_.next());
            if (b == 0x7E)
                b = 0x7D;  // noise, not a frame: no flags
        }
    }
    if (fault_hits(FaultKind::CorruptFcs, n) && frame.size() >= 4)
        frame[frame.size() - 2] ^= 0xFF;
    if (fault_hits(FaultKind::Truncate, n))
        frame.resize(frame.size() / 2);
    log::wire(meter_.number(), "tx", frame);
    e.bytes = std::move(frame);
    out.push_back(std::move(e));
}

dlms::Bytes MeterSession::handle_apdu(const dlms::Bytes& apdu)
{
    if (apdu.empty())
        return {};
    if (dlms::is_ciphered_tag(apdu[0])) {
        dlms::Bytes answer = answer_ciphered(apdu);
        meter_.apply_transferred_keys();  // the confirmation went out under the old keys
        return answer;
    }
    const bool xdlms = apdu[0] != dlms::apdu::Aarq && apdu[0] != dlms::apdu::Rlrq;
    if (xdlms && meter_.security().ciphering()) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "plain request refused: this meter wants ciphering");
        return dlms::build_exception_response(kServiceNotAllowed, kOperationNotPossible);
    }
    dlms::Bytes answer = answer_plain(apdu);
    meter_.apply_transferred_keys();
    return answer;
}

// A glo or general-glo request: opened with the meter's keys, answered in the same protection.
dlms::Bytes MeterSession::answer_ciphered(const dlms::Bytes& apdu)
{
    dlms::SecurityContext& sec = meter_.security();
    if (!sec.ciphering() || state_ == State::Idle) {
        ++meter_.counters().errors;
        log::info(meter_.number(), state_ == State::Idle ? "ciphered request without an association refused"
                                                         : "ciphered request refused: this meter is plain");
        return dlms::build_exception_response(kServiceNotAllowed, kOperationNotPossible);
    }
    dlms::Bytes plain;
    const int rc = sec.unprotect(apdu, plain);
    if (rc != dlms::Ok) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "ciphered request refused: " + dlms::error_message(rc));
        return dlms::build_exception_response(kServiceNotAllowed, kOperationNotPossible);
    }
    meter_.remember_client_counter();
    const dlms::Bytes answer = answer_plain(plain);
    if (answer.empty() || dlms::glo_tag_for(answer[0]) == 0)
        return answer;  // exception responses and the RLRE go back in clear
    dlms::Bytes wire;
    if (sec.protect(answer, wire) != dlms::Ok) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "answer could not be ciphered");
        return dlms::build_exception_response(kServiceNotAllowed, kOperationNotPossible);
    }
    return wire;
}

dlms::Bytes MeterSession::answer_plain(const dlms::Bytes& apdu)
{
    if (apdu[0] == dlms::apdu::Aarq)
        return answer_aarq(apdu);
    dlms::ServerRequest r;
    const int rc = dlms::parse_request(apdu, r);
    if (rc != dlms::Ok) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "request not understood: " + dlms::error_message(rc));
        return dlms::build_exception_response(kServiceUnknown,
                                              rc == dlms::UnsupportedFeature ? kServiceNotSupported : kOtherServiceError);
    }
    if (r.kind == dlms::RequestKind::Release) {
        reset_association();
        log::info(meter_.number(), "association released");
        return {dlms::apdu::Rlre, 0x03, 0x80, 0x01, 0x00};
    }
    if (state_ == State::Pending && r.kind == dlms::RequestKind::ActionNormal &&
        r.target.class_id == dlms::cosem_class::AssociationLn && r.target.index == 1 &&
        (r.target.logical_name == dlms::Obis(0, 0, 40, 0, 0, 255) || r.target.logical_name == dlms::Obis(0, 0, 40, 0, 3, 255)))
        return answer_hls(r);
    if (state_ == State::Idle) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "request without an association refused");
        return dlms::build_exception_response(kServiceNotAllowed, kOperationNotPossible);
    }
    return answer_request(r);
}

dlms::Bytes MeterSession::answer_request(const dlms::ServerRequest& r)
{
    // Until pass 3 succeeds the association is only good for pass 3.
    if (state_ == State::Pending) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "request before authentication refused");
        switch (r.kind) {
        case dlms::RequestKind::SetNormal: return dlms::build_set_response(r.invoke_id, dlms::ReadWriteDenied);
        case dlms::RequestKind::ActionNormal: return dlms::build_action_response(r.invoke_id, dlms::ReadWriteDenied, nullptr);
        default: return dlms::build_get_response_error(r.invoke_id, dlms::ReadWriteDenied);
        }
    }
    switch (r.kind) {
    case dlms::RequestKind::GetNormal: return answer_get(r);
    case dlms::RequestKind::GetNext: return answer_get_next(r);
    case dlms::RequestKind::SetNormal: return answer_set(r);
    case dlms::RequestKind::ActionNormal: return answer_action(r);
    case dlms::RequestKind::Release: break;
    }
    return {};
}

dlms::Bytes MeterSession::answer_get(const dlms::ServerRequest& r)
{
    ++meter_.counters().gets;
    blocks_.reset();  // a new request ends any long get in progress
    dlms::Value value;
    const int rc = meter_.get(r.target, r.has_selector ? r.selector : 0, r.has_selector ? &r.selector_parameters : nullptr,
                              view_, value);
    std::string text = "GET " + describe(r.target, "attr") + selector_text(r) + " -> ";
    if (rc != dlms::Ok) {
        ++meter_.counters().errors;
        log::info(meter_.number(), text + outcome(rc));
        return dlms::build_get_response_error(r.invoke_id, static_cast<uint8_t>(rc));
    }
    const uint32_t ordinal = ++get_answers_;
    const dlms::Bytes data = quirky_data(value, ordinal, text);
    dlms::Bytes answer{dlms::apdu::GetResponse, 0x01, r.invoke_id, 0x00};
    answer.insert(answer.end(), data.begin(), data.end());
    std::size_t limit = std::min<std::size_t>(view_.client_max_pdu, meter_.settings().max_pdu);
    if (value.is_container())
        text += std::to_string(value.items().size()) + " items, ";
    text += std::to_string(answer.size()) + " bytes";
    const bool small_blocks = fault_hits(FaultKind::SmallBlocks, ordinal) &&
                              (view_.conformance & dlms::conformance::bit(11)) != 0 && data.size() > kSmallBlock;
    if (small_blocks)
        limit = kSmallBlock + kBlockOverhead;
    if (dlms::needs_blocks(answer.size(), limit) || small_blocks) {
        if ((view_.conformance & dlms::conformance::bit(11)) == 0) {
            ++meter_.counters().errors;
            log::info(meter_.number(), text + ", too long without block transfer");
            return dlms::build_get_response_error(r.invoke_id, dlms::OtherReason);
        }
        blocks_ = std::make_unique<dlms::GetBlockSender>(r.invoke_id, data, limit - kBlockOverhead);
        answer = blocks_->first();
        text += " in blocks of " + std::to_string(limit - kBlockOverhead);
    }
    if (fault_hits(FaultKind::SmallSegments, ordinal)) {
        segment_size_ = kSmallSegment;
        text += " in segments of " + std::to_string(kSmallSegment);
    }
    log::info(meter_.number(), text);
    return answer;
}

// The encoded data of a GET answer, bent by the quirks that hit this answer.
dlms::Bytes MeterSession::quirky_data(dlms::Value& value, uint32_t ordinal, std::string& text)
{
    if (fault_hits(FaultKind::OddCaptureTimes, ordinal)) {
        make_capture_times_odd(value);
        text += "odd capture times, ";
    }
    if (fault_hits(FaultKind::CountPlusOne, ordinal)) {
        text += "count one too high, ";
        return with_count_plus_one(value);
    }
    if (fault_hits(FaultKind::TrailingBytes, ordinal)) {
        const dlms::Bytes plain = dlms::encode_value(value);
        dlms::Bytes data = with_trailing_entry(value);
        text += std::to_string(data.size() - plain.size()) + " bytes after the value, ";
        return data;
    }
    return dlms::encode_value(value);
}

dlms::Bytes MeterSession::answer_get_next(const dlms::ServerRequest& r)
{
    ++meter_.counters().get_blocks;
    if (!blocks_) {
        ++meter_.counters().errors;
        log::info(meter_.number(), "GET-next " + std::to_string(r.block_number) + " without a long get in progress");
        dlms::ByteWriter w;
        w.u8(dlms::apdu::GetResponse);
        w.u8(0x02);
        w.u8(r.invoke_id);
        w.u8(1);
        w.u32(r.block_number);
        w.u8(0x01);
        w.u8(dlms::NoLongGetInProgress);
        return w.take();
    }
    dlms::Bytes answer = blocks_->next(r.block_number);
    if (blocks_->finished())
        blocks_.reset();
    return answer;
}

dlms::Bytes MeterSession::answer_set(const dlms::ServerRequest& r)
{
    ++meter_.counters().sets;
    const int rc = meter_.set(r.target, r.data, view_);
    if (rc != dlms::Ok)
        ++meter_.counters().errors;
    log::info(meter_.number(), "SET " + describe(r.target, "attr") + data_text(r, " = ", "") + " -> " + outcome(rc));
    return dlms::build_set_response(r.invoke_id, static_cast<uint8_t>(rc));
}

dlms::Bytes MeterSession::answer_action(const dlms::ServerRequest& r)
{
    ++meter_.counters().actions;
    const std::string text = "ACTION " + describe(r.target, "method") + data_text(r, " (", ")");
    const FaultSpec* hit = nullptr;
    if (fault_hits(FaultKind::RejectMethod, ++actions_, &hit)) {
        ++meter_.counters().errors;
        log::info(meter_.number(), text + " -> " + outcome(hit->result));
        return dlms::build_action_response(r.invoke_id, hit->result, nullptr);
    }
    dlms::Value data;
    bool has_data = false;
    const int rc = meter_.action(r.target, r.has_data ? &r.data : nullptr, view_, data, has_data);
    if (rc != dlms::Ok)
        ++meter_.counters().errors;
    log::info(meter_.number(), text + " -> " + outcome(rc));
    return dlms::build_action_response(r.invoke_id, static_cast<uint8_t>(rc), has_data ? &data : nullptr);
}

}  // namespace sim
