#pragma once
// One line (a TCP connection or a serial port): cuts the byte stream into HDLC frames and hands
// each to the session of the meter it is addressed to. Frames for nobody on the line are ignored,
// as meters on a shared RS-485 bus ignore each other's traffic.
#include <map>
#include <unordered_map>

#include "dlms/hdlc_framer.h"
#include "sim_session.h"

namespace sim {

class LineRouter {
public:
    // `interface` is what event logs record: 2 RS-485, 3 TCP.
    LineRouter(std::vector<MeterModel*> meters, uint8_t interface);
    ~LineRouter();

    void feed(const uint8_t* data, std::size_t size, std::vector<Emission>& out);
    void reset();  // forget every session (a serial line after a dropped exchange)
    std::size_t sessions() const { return sessions_.size(); }

private:
    MeterModel* route(const dlms::HdlcAddress& destination) const;

    std::vector<MeterModel*> meters_;
    std::unordered_map<uint16_t, MeterModel*> by_address_;
    uint8_t interface_;
    dlms::HdlcFramer framer_;
    // Keyed by the destination address bytes: one session per meter and address form.
    std::map<dlms::Bytes, std::unique_ptr<MeterSession>> sessions_;
};

}  // namespace sim
