#pragma once
// One line (a TCP connection or a serial port): cuts the byte stream into HDLC frames and hands
// each to the session of the meter it is addressed to. Frames for nobody on the line are ignored,
// as meters on a shared RS-485 bus ignore each other's traffic.
#include <map>
#include <unordered_map>

#include "dlms/hdlc_framer.h"
#include "dlms/wrapper_frame.h"
#include "sim_session.h"

namespace sim {

class LineRouter {
public:
    // `interface` is what event logs record: 2 RS-485, 3 TCP. `wrapper`: the line carries wrapper
    // frames instead of HDLC; it then serves exactly one meter, as wPorts cannot tell meters apart.
    // `all_station`: a line with one meter that answers the all-station address as well (a
    // connection the meter opened, where the client does not know its address yet).
    LineRouter(std::vector<MeterModel*> meters, uint8_t interface, bool wrapper = false, bool all_station = false);
    ~LineRouter();

    void feed(const uint8_t* data, std::size_t size, std::vector<Emission>& out);
    void reset();  // forget every session (a serial line after a dropped exchange)
    std::size_t sessions() const { return sessions_.size(); }

private:
    MeterModel* route(const dlms::HdlcAddress& destination) const;
    void feed_wrapper(const uint8_t* data, std::size_t size, std::vector<Emission>& out);

    std::vector<MeterModel*> meters_;
    std::unordered_map<uint16_t, MeterModel*> by_address_;
    uint8_t interface_;
    dlms::HdlcFramer framer_;
    bool wrapper_;
    bool all_station_;
    dlms::WrapperFramer wrapper_framer_;
    // Keyed by the destination address bytes: one session per meter and address form.
    std::map<dlms::Bytes, std::unique_ptr<MeterSession>> sessions_;
};

}  // namespace sim
