#pragma once
// Client half of an HDLC link: sequence numbers, SNRM/UA negotiation and segmentation.
#include <vector>

#include "dlms/hdlc_frame.h"

namespace dlms {

// Limits of the information field (bytes) and window, per direction as seen by the owner.
struct HdlcParameters {
    uint16_t max_info_tx = 128;
    uint16_t max_info_rx = 128;
    uint8_t window_tx = 1;
    uint8_t window_rx = 1;
};

// Parameter list of SNRM/UA (`81 80 len ...`); empty info gives the defaults.
[[nodiscard]] int parse_hdlc_parameters(const Bytes& info, HdlcParameters& out);
Bytes encode_hdlc_parameters(const HdlcParameters& p);  // as the sender states its own tx/rx

class HdlcLink {
public:
    HdlcLink(HdlcAddress client, HdlcAddress server) : client_(client), server_(server) {}

    const HdlcAddress& client_address() const { return client_; }
    const HdlcAddress& server_address() const { return server_; }

    // SNRM frame; states `proposal` only when it differs from the defaults. Resets the counters.
    Bytes snrm_frame(const HdlcParameters& proposal);
    // Takes the meter's UA: negotiated = the smaller of the proposal and what the meter accepts.
    [[nodiscard]] int accept_ua(const HdlcFrame& ua);
    const HdlcParameters& parameters() const { return params_; }
    void set_max_info_tx(uint16_t v) { params_.max_info_tx = v; }
    void set_max_info_rx(uint16_t v) { params_.max_info_rx = v; }

    // One APDU as I-frames (LLC header added), cut to max_info_tx; S=1 on all but the last.
    std::vector<Bytes> i_frames(const Bytes& apdu);
    Bytes rr_frame() const;    // asks for the next segment
    Bytes disc_frame() const;

    // Checks an incoming I-frame's N(S) and advances the receive counter (UnacceptableFrame if out
    // of sequence). Other frame kinds pass unchanged.
    [[nodiscard]] int accept_incoming(const HdlcFrame& frame);
    bool addressed_to_us(const HdlcFrame& frame) const;
    // For a link opened on the all-station address: the first station that answers the SNRM
    // becomes the server of this link.
    void learn_server() { learn_server_ = true; }
    bool learning_server() const { return learn_server_; }
    void adopt_server(const HdlcAddress& server)
    {
        server_ = server;
        learn_server_ = false;
    }

    uint8_t send_counter() const { return vs_; }
    uint8_t receive_counter() const { return vr_; }
    void set_counters(uint8_t vs, uint8_t vr) { vs_ = vs & 7; vr_ = vr & 7; }  // replay/tests

private:
    HdlcAddress client_;
    HdlcAddress server_;
    bool learn_server_ = false;
    HdlcParameters proposal_;
    HdlcParameters params_;
    uint8_t vs_ = 0;
    uint8_t vr_ = 0;
};

}  // namespace dlms
