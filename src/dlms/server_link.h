#pragma once
// Server half of an HDLC link for a meter simulator: answers SNRM/DISC, joins segmented requests
// (acknowledging each with RR) and sends long answers in segments, one per RR of the client.
// A client that polls after a time-out gets our last I-frame again when its N(R) shows that the
// frame never arrived, or our RR, whose N(R) tells it whether its own last frame arrived.
#include <deque>
#include <optional>
#include <vector>

#include "dlms/hdlc_link.h"

namespace dlms {

enum class ServerEvent {
    None,          // nothing for the application (frame handled inside the link, or ignored)
    Connected,     // SNRM accepted; the UA is in the output
    Disconnected,  // DISC answered
    Apdu,          // a complete request APDU (LLC removed) is in `apdu`
    Rejected       // frame not acceptable in this state; a DM or FRMR is in the output
};

class ServerLink {
public:
    // `accept`: the largest info fields / windows this server accepts, used to answer SNRM.
    explicit ServerLink(HdlcAddress own_address, HdlcParameters accept = {});

    // A frame not addressed to this server gives None and no output. `client` is the source.
    ServerEvent handle_frame(const HdlcFrame& frame, std::vector<Bytes>& out, Bytes& apdu);
    // Queues an answer APDU (LLC added); its first segment goes to `out`, the rest after each RR.
    // `segment_size` below the negotiated information field cuts smaller segments.
    void send_apdu(const Bytes& apdu, std::vector<Bytes>& out, std::size_t segment_size = 0);

    bool connected() const { return connected_; }
    const HdlcAddress& client_address() const { return client_; }
    const HdlcParameters& parameters() const { return params_; }  // as seen by the server

private:
    Bytes frame_to_client(uint8_t control, const Bytes& info, bool segmented) const;
    void send_i_frame(Bytes info, bool segmented, std::vector<Bytes>& out);

    struct SentFrame {
        uint8_t ns = 0;
        Bytes info;
        bool segmented = false;
    };

    HdlcAddress own_;
    HdlcAddress client_;
    HdlcParameters accept_;
    HdlcParameters params_;
    bool connected_ = false;
    uint8_t vs_ = 0;
    uint8_t vr_ = 0;
    Bytes incoming_;              // segments of a request being joined
    std::deque<Bytes> outgoing_;  // information fields still to send
    std::optional<SentFrame> last_sent_;  // kept until the client's N(R) shows it arrived
};

}  // namespace dlms
