#pragma once
// One client's conversation with one meter on one line: the HDLC link, the association and the
// requests, with the meter's faults applied to every frame it sends.
#include <memory>
#include <string>

#include "dlms/server_acse.h"
#include "dlms/server_link.h"
#include "dlms/server_xdlms.h"
#include "dlms/wrapper_frame.h"
#include "sim_meter.h"

namespace sim {

// A frame to write to the line, possibly late; `close` drops the connection instead.
struct Emission {
    dlms::Bytes bytes;
    uint32_t delay_ms = 0;
    bool close = false;
};

class MeterSession {
public:
    MeterSession(MeterModel& meter, const dlms::HdlcAddress& address, uint8_t interface);
    ~MeterSession();

    // A frame addressed to this meter; the answers (after faults) are appended to `out`.
    void handle_frame(const dlms::HdlcFrame& frame, std::vector<Emission>& out);
    // A wrapper frame for this meter's logical device; the answer goes back with the wPorts swapped.
    void handle_frame(const dlms::WrapperFrame& frame, std::vector<Emission>& out);
    // A complete request APDU as the link hands it over; the answer APDU, or empty for none.
    dlms::Bytes handle_apdu(const dlms::Bytes& apdu);
    bool associated() const { return state_ == State::Associated; }

private:
    enum class State { Idle, Pending, Associated };

    dlms::Bytes answer_plain(const dlms::Bytes& apdu);
    dlms::Bytes answer_ciphered(const dlms::Bytes& apdu);
    dlms::Bytes answer_aarq(const dlms::Bytes& apdu);
    int open_ciphered_initiate(dlms::AarqInfo& q, std::string& why);
    dlms::Bytes reject_aarq(uint8_t diagnostic, const dlms::Bytes& service_error, bool ln_context = true);
    dlms::Bytes answer_hls(const dlms::ServerRequest& r);
    bool check_hls(const dlms::ServerRequest& r, dlms::Bytes& answer);
    dlms::Bytes answer_request(const dlms::ServerRequest& r);
    dlms::Bytes answer_get(const dlms::ServerRequest& r);
    dlms::Bytes answer_get_next(const dlms::ServerRequest& r);
    dlms::Bytes answer_set(const dlms::ServerRequest& r);
    dlms::Bytes answer_action(const dlms::ServerRequest& r);
    bool fault_hits(FaultKind kind, uint32_t ordinal, const FaultSpec** hit = nullptr);
    dlms::Bytes quirky_data(dlms::Value& value, uint32_t ordinal, std::string& text);
    void send_frame(dlms::Bytes frame, std::vector<Emission>& out);
    void reset_association();
    uint16_t client_sap() const { return wrapper_client_ != 0 ? wrapper_client_ : link_.client_address().upper; }

    MeterModel& meter_;
    dlms::ServerLink link_;
    uint8_t interface_;
    State state_ = State::Idle;
    AssociationView view_;
    dlms::Bytes client_challenge_;
    dlms::Bytes server_challenge_;
    bool refuse_pending_ = false;  // the password fault hits this association's pass 3
    std::unique_ptr<dlms::GetBlockSender> blocks_;
    uint32_t frames_sent_ = 0;
    uint32_t associations_ = 0;
    uint32_t actions_ = 0;
    uint32_t get_answers_ = 0;
    std::size_t segment_size_ = 0;  // 0: the negotiated information field
    uint16_t wrapper_client_ = 0;   // the client wPort on a wrapper line; 0 on HDLC
    Rng rng_;
};

}  // namespace sim
