#include "dlms/server_link.h"

#include <algorithm>

namespace dlms {

namespace {

constexpr uint8_t kLlcRequest[] = {0xE6, 0xE6, 0x00};
constexpr uint8_t kLlcResponse[] = {0xE6, 0xE7, 0x00};
constexpr std::size_t kMaxRequestSize = 64u << 10;  // a client request never needs more

}  // namespace

ServerLink::ServerLink(HdlcAddress own_address, HdlcParameters accept) : own_(own_address), accept_(accept) {}

Bytes ServerLink::frame_to_client(uint8_t control, const Bytes& info, bool segmented) const
{
    HdlcFrame f;
    f.destination = client_;
    f.source = own_;
    f.control = control;
    f.info = info;
    f.segmented = segmented;
    Bytes out;
    if (encode_frame(f, out) != 0)
        out.clear();
    return out;
}

ServerEvent ServerLink::handle_frame(const HdlcFrame& frame, std::vector<Bytes>& out, Bytes& apdu)
{
    if (frame.destination != own_)
        return ServerEvent::None;
    switch (frame.kind()) {
    case FrameKind::SNRM: {
        HdlcParameters client;
        client_ = frame.source;
        if (parse_hdlc_parameters(frame.info, client) != 0) {
            out.push_back(frame_to_client(control::FRMR, Bytes(), false));
            return ServerEvent::Rejected;
        }
        // The client states its own limits; ours are the mirror, capped by what we accept.
        params_.max_info_tx = std::min(accept_.max_info_tx, client.max_info_rx);
        params_.max_info_rx = std::min(accept_.max_info_rx, client.max_info_tx);
        params_.window_tx = std::min(accept_.window_tx, client.window_rx);
        params_.window_rx = std::min(accept_.window_rx, client.window_tx);
        vs_ = vr_ = 0;
        incoming_.clear();
        outgoing_.clear();
        last_sent_.reset();
        connected_ = true;
        out.push_back(frame_to_client(control::UA, encode_hdlc_parameters(params_), false));
        return ServerEvent::Connected;
    }
    case FrameKind::DISC:
        client_ = frame.source;
        out.push_back(frame_to_client(connected_ ? control::UA : control::DM, Bytes(), false));
        connected_ = false;
        incoming_.clear();
        outgoing_.clear();
        last_sent_.reset();
        return ServerEvent::Disconnected;
    default:
        break;
    }
    if (!connected_ || frame.source != client_) {
        // Disconnected mode: answer whoever asked, without adopting it as our client.
        HdlcFrame dm;
        dm.destination = frame.source;
        dm.source = own_;
        dm.control = control::DM;
        Bytes bytes;
        if (encode_frame(dm, bytes) == 0)
            out.push_back(std::move(bytes));
        return ServerEvent::Rejected;
    }
    if (frame.kind() == FrameKind::RR) {
        // The client's N(R) one behind our send counter: our last I-frame never reached it.
        if (frame.receive_sequence() == ((vs_ + 7) & 7) && last_sent_) {
            out.push_back(frame_to_client(control::i_frame(last_sent_->ns, vr_), last_sent_->info, last_sent_->segmented));
            return ServerEvent::None;
        }
        if (outgoing_.empty()) {
            // Nothing to send: our RR tells a client that polls after a time-out what we got.
            if (frame.poll_final())
                out.push_back(frame_to_client(control::rr(vr_), Bytes(), false));
            return ServerEvent::None;
        }
        Bytes info = std::move(outgoing_.front());
        outgoing_.pop_front();
        send_i_frame(std::move(info), !outgoing_.empty(), out);
        return ServerEvent::None;
    }
    if (frame.kind() != FrameKind::I) {
        out.push_back(frame_to_client(control::FRMR, Bytes(), false));
        return ServerEvent::Rejected;
    }
    if (frame.info.size() > params_.max_info_rx) {
        // Longer than the information field agreed in the UA: a frame reject, as the HDLC
        // standard has it (the frame is not taken, the counters stay). The client learns at once
        // that it broke the agreement instead of waiting for an answer that never comes.
        incoming_.clear();
        out.push_back(frame_to_client(control::FRMR, Bytes(), false));
        return ServerEvent::Rejected;
    }
    if (frame.send_sequence() != vr_)
        return ServerEvent::None;  // a repeat or a gap: the client's timer will sort it out
    vr_ = static_cast<uint8_t>((vr_ + 1) & 7);
    outgoing_.clear();  // a new request ends whatever answer was still being sent
    std::size_t skip = 0;
    if (incoming_.empty() && frame.info.size() >= 3 && std::equal(std::begin(kLlcRequest), std::end(kLlcRequest), frame.info.begin()))
        skip = 3;
    if (incoming_.size() + frame.info.size() > kMaxRequestSize) {
        incoming_.clear();
        out.push_back(frame_to_client(control::FRMR, Bytes(), false));
        return ServerEvent::Rejected;
    }
    incoming_.insert(incoming_.end(), frame.info.begin() + static_cast<std::ptrdiff_t>(skip), frame.info.end());
    if (frame.segmented) {
        out.push_back(frame_to_client(control::rr(vr_), Bytes(), false));
        return ServerEvent::None;
    }
    apdu = std::move(incoming_);
    incoming_.clear();
    return ServerEvent::Apdu;
}

void ServerLink::send_apdu(const Bytes& apdu, std::vector<Bytes>& out, std::size_t segment_size)
{
    Bytes payload(std::begin(kLlcResponse), std::end(kLlcResponse));
    payload.insert(payload.end(), apdu.begin(), apdu.end());
    std::size_t chunk = std::max<std::size_t>(params_.max_info_tx, 16);
    if (segment_size != 0)
        chunk = std::min(chunk, std::max<std::size_t>(segment_size, 4));
    outgoing_.clear();
    for (std::size_t off = 0; off < payload.size(); off += chunk) {
        const std::size_t n = std::min(chunk, payload.size() - off);
        outgoing_.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(off),
                               payload.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
    Bytes first = std::move(outgoing_.front());
    outgoing_.pop_front();
    send_i_frame(std::move(first), !outgoing_.empty(), out);
}

void ServerLink::send_i_frame(Bytes info, bool segmented, std::vector<Bytes>& out)
{
    out.push_back(frame_to_client(control::i_frame(vs_, vr_), info, segmented));
    last_sent_ = SentFrame{vs_, std::move(info), segmented};
    vs_ = static_cast<uint8_t>((vs_ + 1) & 7);
}

}  // namespace dlms
