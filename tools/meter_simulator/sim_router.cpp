#include "sim_router.h"

#include "sim_log.h"

namespace sim {

namespace {
constexpr uint16_t kManagementDevice = 1;
}

LineRouter::LineRouter(std::vector<MeterModel*> meters, uint8_t interface)
    : meters_(std::move(meters)), interface_(interface)
{
    for (MeterModel* m : meters_)
        by_address_.emplace(m->settings().physical_address, m);
}

LineRouter::~LineRouter() = default;

void LineRouter::reset()
{
    sessions_.clear();
    framer_.clear();
}

MeterModel* LineRouter::route(const dlms::HdlcAddress& destination) const
{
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
