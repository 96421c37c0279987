#include "dlms/hdlc_link.h"

#include <algorithm>

#include "dlms/error.h"

namespace dlms {

namespace {

constexpr uint8_t kLlcRequest[] = {0xE6, 0xE6, 0x00};

enum ParamId : uint8_t { kMaxInfoTx = 0x05, kMaxInfoRx = 0x06, kWindowTx = 0x07, kWindowRx = 0x08 };

void put_param(Bytes& out, uint8_t id, uint32_t value, bool window)
{
    out.push_back(id);
    if (window) {
        out.push_back(4);
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(value >> s));
    } else if (value <= 0xFF) {
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(value));
    } else {
        out.push_back(2);
        out.push_back(static_cast<uint8_t>(value >> 8));
        out.push_back(static_cast<uint8_t>(value));
    }
}

bool is_default(const HdlcParameters& p)
{
    const HdlcParameters d;
    return p.max_info_tx == d.max_info_tx && p.max_info_rx == d.max_info_rx && p.window_tx == d.window_tx &&
           p.window_rx == d.window_rx;
}

}  // namespace

int parse_hdlc_parameters(const Bytes& info, HdlcParameters& out)
{
    HdlcParameters p;
    if (info.empty()) {
        out = p;
        return Ok;
    }
    ByteReader r(info);
    uint8_t format = 0, group = 0, group_len = 0;
    if (!r.read_u8(format) || !r.read_u8(group) || !r.read_u8(group_len) || format != 0x81 || group != 0x80)
        return MalformedData;
    ByteReader g;
    if (!r.sub_reader(group_len, g))
        return MalformedData;
    while (!g.at_end()) {
        uint8_t id = 0, len = 0;
        if (!g.read_u8(id) || !g.read_u8(len) || len > 4)
            return MalformedData;
        uint32_t v = 0;
        for (uint8_t i = 0; i < len; ++i) {
            uint8_t b = 0;
            if (!g.read_u8(b))
                return MalformedData;
            v = (v << 8) | b;
        }
        switch (id) {
        case kMaxInfoTx: p.max_info_tx = static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); break;
        case kMaxInfoRx: p.max_info_rx = static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); break;
        case kWindowTx: p.window_tx = static_cast<uint8_t>(std::min<uint32_t>(v, 7)); break;
        case kWindowRx: p.window_rx = static_cast<uint8_t>(std::min<uint32_t>(v, 7)); break;
        default: break;  // other parameters are not used by this stack
        }
    }
    // Zero sizes would stall segmentation; the standard's minimum is far above 0.
    if (p.max_info_tx < 16 || p.max_info_rx < 16 || p.window_tx == 0 || p.window_rx == 0)
        return MalformedData;
    out = p;
    return Ok;
}

Bytes encode_hdlc_parameters(const HdlcParameters& p)
{
    Bytes params;
    put_param(params, kMaxInfoTx, p.max_info_tx, false);
    put_param(params, kMaxInfoRx, p.max_info_rx, false);
    put_param(params, kWindowTx, p.window_tx, true);
    put_param(params, kWindowRx, p.window_rx, true);
    Bytes out;
    out.reserve(3 + params.size());
    out.push_back(0x81);
    out.push_back(0x80);
    out.push_back(static_cast<uint8_t>(params.size()));
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

Bytes HdlcLink::snrm_frame(const HdlcParameters& proposal)
{
    proposal_ = proposal;
    params_ = HdlcParameters();
    vs_ = vr_ = 0;
    HdlcFrame f;
    f.destination = server_;
    f.source = client_;
    f.control = control::SNRM;
    if (!is_default(proposal))
        f.info = encode_hdlc_parameters(proposal);
    Bytes out;
    if (encode_frame(f, out) != Ok)
        out.clear();
    return out;
}

int HdlcLink::accept_ua(const HdlcFrame& ua)
{
    if (ua.kind() != FrameKind::UA)
        return ua.kind() == FrameKind::DM || ua.kind() == FrameKind::FRMR ? RejectedFrame : UnacceptableFrame;
    HdlcParameters meter;
    const int rc = parse_hdlc_parameters(ua.info, meter);
    if (rc != Ok)
        return rc;
    // The meter states its own transmit/receive limits; ours are the mirror, capped by the proposal.
    params_.max_info_tx = std::min(proposal_.max_info_tx, meter.max_info_rx);
    params_.max_info_rx = std::min(proposal_.max_info_rx, meter.max_info_tx);
    params_.window_tx = std::min(proposal_.window_tx, meter.window_rx);
    params_.window_rx = std::min(proposal_.window_rx, meter.window_tx);
    vs_ = vr_ = 0;
    return Ok;
}

std::vector<Bytes> HdlcLink::i_frames(const Bytes& apdu)
{
    Bytes payload(std::begin(kLlcRequest), std::end(kLlcRequest));
    payload.insert(payload.end(), apdu.begin(), apdu.end());
    const std::size_t chunk = std::max<std::size_t>(params_.max_info_tx, 16);
    std::vector<Bytes> frames;
    for (std::size_t off = 0; off < payload.size(); off += chunk) {
        const std::size_t n = std::min(chunk, payload.size() - off);
        HdlcFrame f;
        f.destination = server_;
        f.source = client_;
        f.control = control::i_frame(vs_, vr_);
        f.segmented = off + n < payload.size();
        f.info.assign(payload.begin() + static_cast<std::ptrdiff_t>(off),
                      payload.begin() + static_cast<std::ptrdiff_t>(off + n));
        Bytes out;
        if (encode_frame(f, out) != Ok)
            return {};
        frames.push_back(std::move(out));
        vs_ = static_cast<uint8_t>((vs_ + 1) & 7);
    }
    return frames;
}

Bytes HdlcLink::rr_frame() const
{
    HdlcFrame f;
    f.destination = server_;
    f.source = client_;
    f.control = control::rr(vr_);
    Bytes out;
    if (encode_frame(f, out) != Ok)
        out.clear();
    return out;
}

Bytes HdlcLink::disc_frame() const
{
    HdlcFrame f;
    f.destination = server_;
    f.source = client_;
    f.control = control::DISC;
    Bytes out;
    if (encode_frame(f, out) != Ok)
        out.clear();
    return out;
}

int HdlcLink::accept_incoming(const HdlcFrame& frame)
{
    if (frame.kind() != FrameKind::I)
        return Ok;
    if (frame.send_sequence() != vr_)
        return UnacceptableFrame;
    vr_ = static_cast<uint8_t>((vr_ + 1) & 7);
    return Ok;
}

bool HdlcLink::addressed_to_us(const HdlcFrame& frame) const
{
    return frame.destination == client_ && (frame.source == server_ || learn_server_);
}

}  // namespace dlms
