#include "sim_router.h"

#include "sim_log.h"

namespace sim {

namespace {
constexpr uint16_t kManagementDevice = 1;
// The all-station address: every address bit set, in one byte (7 bits) or two (14 bits).
constexpr uint16_t kAllStation1 = 0x7F, kAllStation4 = 0x3FFF;
}

LineRouter::LineRouter(std::vector<MeterModel*> meters, uint8_t interface, bool wrapper, bool all_station)
    : meters_(std::move(meters)), interface_(interface), wrapper_(wrapper), all_station_(all_station)
{
    for (MeterModel* m : meters_)
        by_address_.emplace(m->settings().physical_address, m);
}

LineRouter::~LineRouter() = default;

void LineRouter::reset()
{
    sessions_.clear();
    framer_.clear();
    wrapper_framer_.clear();
}

void LineRouter::feed_wrapper(const uint8_t* data, std::size_t size, std::vector<Emission>& out)
{
    wrapper_framer_.feed(data, size);
    dlms::WrapperFrame frame;
    dlms::Bytes raw;
    while (true) {
        const dlms::ParseStatus st = wrapper_framer_.next(frame, raw);
        if (st == dlms::ParseStatus::NeedMore)
            return;
        if (st == dlms::ParseStatus::Discard) {
            log::line(std::string("wrapper stream refused: ") + dlms::wrapper_fault_text(wrapper_framer_.fault()));
            Emission close;
            close.close = true;
            out.push_back(std::move(close));
            return;
        }
        if (meters_.size() != 1 || frame.destination != kManagementDevice)
            continue;
        MeterModel* meter = meters_.front();
        log::wire(meter->number(), "rx", raw);
        auto& session = sessions_[dlms::Bytes()];
        if (!session)
            session = std::make_unique<MeterSession>(*meter, dlms::HdlcAddress::server(kManagementDevice, 0, 1),
                                                     interface_);
        const std::size_t before = out.size();
        session->handle_frame(frame, out);
        for (std::size_t i = before; i < out.size(); ++i)
            if (out[i].close)
                return;
    }
}

MeterModel* LineRouter::route(const dlms::HdlcAddress& destination) const
{
    if (all_station_ && meters_.size() == 1) {
        const bool all = (destination.size == 1 && destination.upper == kAllStation1) ||
                         (destination.size == 2 && destination.lower == kAllStation1) ||
                         (destination.size == 4 && destination.lower == kAllStation4);
        if (all)
            return meters_.front();
    }
    // A one-byte address names only the logical device: good enough when the line has one meter.
    if (destination.size == 1)
        return destination.upper == kManagementDevice && meters_.size() == 1 ? meters_.front() : nullptr;
    if (destination.upper != kManagementDevice)
        return nullptr;
    const auto it = by_address_.find(destination.lower);
    return it == by_address_.end() ? nullptr : it->second;
}

void LineRouter::feed(const uint8_t* data, std::size_t size, std::vector<Emission>& out)
{
    if (wrapper_) {
        feed_wrapper(data, size, out);
        return;
    }
    framer_.feed(data, size);
    dlms::HdlcFrame frame;
    dlms::Bytes raw;
    while (true) {
        const dlms::ParseStatus st = framer_.next(frame, raw);
        if (st == dlms::ParseStatus::NeedMore)
            return;
        if (st == dlms::ParseStatus::Discard)
            continue;
        MeterModel* meter = route(frame.destination);
        if (meter == nullptr)
            continue;
        log::wire(meter->number(), "rx", raw);
        dlms::Bytes key;
        if (!frame.destination.encode(key))
            continue;
        auto& session = sessions_[key];
        if (!session)
            session = std::make_unique<MeterSession>(*meter, frame.destination, interface_);
        const std::size_t before = out.size();
        session->handle_frame(frame, out);
        for (std::size_t i = before; i < out.size(); ++i)
            if (out[i].close)
                return;  // the line goes down: nothing after this is read
    }
}

}  // namespace sim
