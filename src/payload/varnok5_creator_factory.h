#pragma once
// One payload creator per COSEM interface class the service knows: 7, 1, 70, 15, 8.
#include "clock.h"
#include "ivarnok5_creator.h"
#include "read_position_settings.h"

#include <cstdint>
#include <memory>

class ClockGuard;

using DLMS_OBJECT_TYPE = uint16_t;

class Varnok5CreatorFactory {
public:
    // The held profile creator keeps read positions when `positions` enables them.
    explicit Varnok5CreatorFactory(const Clock& clock = system_clock(),
                                   const ReadPositionSettings& positions = ReadPositionSettings::disabled());

    // The held creator of that class; empty for any other class.
    std::shared_ptr<IVarnok5Creator> get_creator(DLMS_OBJECT_TYPE type) const;
    // A new creator of that class, without read positions (their file has one owner, the held
    // creator); empty for any other class.
    std::shared_ptr<IVarnok5Creator> create(DLMS_OBJECT_TYPE type) const;
    void set_time_zone(int seconds);
    // The held clock creator corrects meter clocks only where `guard` allows it.
    void set_clock_guard(ClockGuard* guard);

private:
    const Clock& clock_;
    std::shared_ptr<IVarnok5Creator> profile_generic_;
    std::shared_ptr<IVarnok5Creator> data_;
    std::shared_ptr<IVarnok5Creator> disconnect_control_;
    std::shared_ptr<IVarnok5Creator> association_ln_;
    std::shared_ptr<IVarnok5Creator> clock_creator_;
};
