#pragma once
// Keeps meter clocks right: after a clock read it shifts the meter's clock, or sets it when it is
// far off, unless the clock guard says the controller's own clock is not to be trusted. Produces no
// payload.
#include "clock.h"
#include "ivarnok5_creator.h"

class ClockGuard;

class Varnok5FromClockCreator : public IVarnok5Creator {
    Q_OBJECT
public:
    // Off by this much or less: left alone.
    static constexpr qint64 kToleranceMs = 5000;
    // Off by this much or more: set instead of shifted (shift_time takes at most 900 s).
    static constexpr qint64 kSetThresholdMs = 900000;

    explicit Varnok5FromClockCreator(const Clock& clock = system_clock());
    // Without a guard every difference is corrected.
    void set_guard(ClockGuard* guard) { guard_ = guard; }

    // Always false: a correction is a forced script, not a payload.
    bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                        const MeterExchangeScript& script, bool ok) override;

private:
    const Clock& clock_;
    ClockGuard* guard_ = nullptr;
};
