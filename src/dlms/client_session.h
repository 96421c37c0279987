#pragma once
// One client association with one meter, driven frame by frame by an event loop: every call
// returns the bytes to send, every received byte chunk goes through receive().
#include <vector>

#include "dlms/acse.h"
#include "dlms/hdlc_framer.h"
#include "dlms/hdlc_link.h"
#include "dlms/object_collection.h"
#include "dlms/reply.h"
#include "dlms/security_context.h"
#include "dlms/wrapper_frame.h"
#include "dlms/xdlms.h"

namespace dlms {

// How APDUs travel: HDLC (with its own link set-up and segmentation) or the TCP wrapper.
enum class Framing { Hdlc, Wrapper };

struct SessionSettings {
    uint8_t client_address = 16;     // 16 public, 32 low, 48 high
    uint16_t server_logical = 1;
    uint16_t server_physical = 0;
    uint8_t server_address_size = 0; // 0: 2 bytes if both parts < 0x80, else 4
    Authentication authentication = Authentication::None;
    Bytes password;                  // low: sent in AARQ; high: the HLS secret
    Bytes client_challenge;          // CtoS for high; empty: 16 random bytes per AARQ
    HdlcParameters hdlc;             // proposal for SNRM
    InitiateRequest initiate;        // conformance and max PDU proposal
    SecuritySettings security;       // suite 0: policy, keys, our system title, counters
    Framing framing = Framing::Hdlc;
    uint16_t server_wport = kWrapperServerPort;  // wrapper only; the client wPort is client_address
    // HDLC to the all-station address: the station that answers the SNRM is the server from then on.
    bool learn_server_address = false;
};

using Frames = std::vector<Bytes>;

enum class SessionState { Disconnected, LinkUp, AwaitingHls, Associated };

class ClientSession {
public:
    explicit ClientSession(SessionSettings settings);

    const SessionSettings& settings() const { return settings_; }
    SessionState state() const { return state_; }
    HdlcLink& link() { return link_; }  // e.g. to clamp max info field after the UA
    ObjectCollection& objects() { return objects_; }
    const AareInfo& aare() const { return aare_; }
    const SecurityContext& security() const { return security_; }
    // After the meter confirmed a key transfer: the APDUs from now on go under the new keys.
    // A new block cipher key comes with its own counters.
    void set_keys(const CipherKeys& keys) { security_.set_keys(keys); }
    void change_keys(const CipherKeys& keys, SecuritySettings counters) { security_.change_keys(keys, std::move(counters)); }
    // The largest APDU a wrapper frame may carry either way: the meter's max PDU once its AARE is
    // in, our own proposal before that.
    std::size_t pdu_limit() const;

    // --- connection sequence
    // HDLC opens a link (SNRM/UA) before the AARQ; the wrapper starts with the AARQ.
    bool needs_link_setup() const { return settings_.framing == Framing::Hdlc; }
    Bytes snrm_request();
    [[nodiscard]] int parse_ua(const Reply& reply);
    [[nodiscard]] int aarq_request(Frames& out);
    // Ok when associated, or Ok with hls_required() when passes 3/4 must follow.
    [[nodiscard]] int parse_aare(const Reply& reply);
    bool hls_required() const { return state_ == SessionState::AwaitingHls; }
    [[nodiscard]] int hls_pass3_request(Frames& out);  // method 1 of 0.0.40.0.0.255 with f(StoC)
    // Checks the meter's f(CtoS); AuthenticationFailed for any missing or wrong value.
    [[nodiscard]] int parse_hls_pass4(const Reply& reply);
    // DISC; the UA or DM that answers it is a complete reply. Empty for the wrapper, which has no
    // link to close.
    Bytes disconnect_request();

    // --- requests on an association (several frames when HDLC segmentation is needed)
    [[nodiscard]] int get_request(const CosemObject& obj, int attribute, Frames& out);
    [[nodiscard]] int get_request(const CosemObject& obj, int attribute, const EntrySelector& sel, Frames& out);
    [[nodiscard]] int get_request(const CosemObject& obj, int attribute, const RangeSelector& sel, Frames& out);
    // Range on the profile's first capture object when it is known, else the clock.
    RangeSelector range_for(const CosemObject& profile, const DateTime& from, const DateTime& to) const;
    [[nodiscard]] int set_request(const CosemObject& obj, int attribute, const Value& value, Frames& out);
    [[nodiscard]] int set_request(const CosemObject& obj, int attribute, Frames& out);  // the held value
    [[nodiscard]] int action_request(const CosemObject& obj, int method, const Value* parameter, Frames& out);

    // --- replies
    // Consumes complete frames from the front of `buffer` (partial bytes stay). Returns Incomplete
    // (-1) while the answer needs more bytes, 0 when a frame finished a step (check
    // reply.is_more_data()), or an error / data-access-result code (the reply is then done).
    [[nodiscard]] int receive(Bytes& buffer, Reply& reply);
    // Same with one frame already cut by a framer.
    [[nodiscard]] int receive_frame(const HdlcFrame& frame, Reply& reply);
    [[nodiscard]] int receive_frame(const WrapperFrame& frame, Reply& reply);
    // After an answer did not come in time: the frame that asks the meter where the exchange
    // stands (HDLC: DISC again while closing, else an RR poll with our receive counter; the meter
    // sends its last frame again, or its RR tells us to send ours, which receive() reports as
    // ResendLastFrame). WrongState before the meter ever answered on this link;
    // UnsupportedFeature for the wrapper, whose TCP neither loses nor corrupts a frame.
    [[nodiscard]] int poll_after_timeout(Bytes& out) const;
    // The request that fetches the rest: RR for a segment, GET-next for a block.
    [[nodiscard]] int next_request(const Reply& reply, Bytes& out);
    // Stores the completed GET value into `obj` (its set_attribute result).
    [[nodiscard]] int update_object(CosemObject& obj, int attribute, const Reply& reply) const;
    // Same, moving the value out of `reply` (cheaper for large profile buffers).
    [[nodiscard]] int update_object(CosemObject& obj, int attribute, Reply&& reply) const;

private:
    SessionSettings settings_;
    HdlcLink link_;
    ObjectCollection objects_;
    SessionState state_ = SessionState::Disconnected;
    AareInfo aare_;
    Bytes challenge_;        // CtoS sent in the AARQ
    uint8_t invoke_id_ = 0xC1;
    uint8_t pending_ = 0;    // what answer is expected: control byte or APDU tag
    std::size_t unacked_segments_ = 0;  // request segments the meter still has to RR
    SecurityContext security_;

    int sent(Frames& out, uint8_t expected);
    int send_apdu(const Bytes& apdu, uint8_t expected, bool check_pdu_size, Frames& out);
    int take_ciphered(Reply& reply);
    int accept_ciphered_initiate(AareInfo& info);
    Frames frames_for(const Bytes& apdu);
    int receive_hdlc(Bytes& buffer, Reply& reply);
    int receive_wrapper(Bytes& buffer, Reply& reply);
    int take_whole_apdu(Reply& reply);
};

}  // namespace dlms
