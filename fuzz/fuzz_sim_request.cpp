// Feeds arbitrary bytes to a simulated meter. The first byte picks the layer:
//   even: a raw byte stream into a line (framer, address routing, HDLC link, everything above);
//         bit 2 makes it a wrapper line, bit 3 a call-in line that answers the all-station address;
//   odd:  request APDUs straight into an open session, each chunk prefixed by its length byte;
//         with bit 1 set the meter wants high authentication, so the association stays pending.
#include <cstddef>
#include <cstdint>

#include "dlms/acse.h"
#include "dlms/hdlc_frame.h"
#include "sim_log.h"
#include "sim_router.h"
#include "sim_session.h"

namespace {

sim::SimClock& fuzz_clock()
{
    static sim::SimClock clock(sim::from_civil(sim::Civil{2024, 3, 1, 12, 30, 0}), 0);
    return clock;
}

sim::MeterSettings settings(bool high)
{
    sim::MeterSettings s;
    s.number = 12345678;
    s.physical_address = 6484;
    s.authentication = high ? dlms::Authentication::High : dlms::Authentication::None;
    s.secret = {'1', '2', '3', '4', '5', '6', '7', '8'};
    s.profile_entries = 64;
    s.history_days = 1;
    s.events_per_day = 4;
    s.max_pdu = 128;
    s.seed = 7;
    sim::FaultSpec f;
    f.kind = sim::FaultKind::RejectMethod;
    f.from = 3;
    f.count = 1;
    s.faults = {f};
    return s;
}

void open_session(sim::MeterSession& session, bool high)
{
    dlms::HdlcFrame snrm;
    snrm.destination = dlms::HdlcAddress::server(1, 6484);
    snrm.source = dlms::HdlcAddress::client(high ? 48 : 16);
    snrm.control = dlms::control::SNRM;
    std::vector<sim::Emission> out;
    session.handle_frame(snrm, out);
    dlms::AarqParameters p;
    if (high) {
        p.mechanism = dlms::Authentication::High;
        p.calling_value = dlms::Bytes(16, 0x11);
    }
    dlms::Bytes aarq;
    if (dlms::build_aarq(p, aarq) == 0)
        (void)session.handle_apdu(aarq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    sim::log::set_level(sim::log::Quiet);
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const bool high = (mode & 2) != 0;
    sim::MeterModel meter(settings(high), fuzz_clock());
    if ((mode & 1) == 0) {
        sim::LineRouter line({&meter}, 3, (mode & 4) != 0, (mode & 8) != 0);
        std::vector<sim::Emission> out;
        // Two feeds, so that frames split across reads are covered too.
        const std::size_t half = 1 + (size - 1) / 2;
        line.feed(data + 1, half - 1, out);
        line.feed(data + half, size - half, out);
        return 0;
    }
    sim::MeterSession session(meter, dlms::HdlcAddress::server(1, 6484), 3);
    open_session(session, high);
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
        const dlms::Bytes apdu(data + pos + 1, data + pos + 1 + len);
        (void)session.handle_apdu(apdu);
        pos += 1 + len;
    }
    return 0;
}
