#pragma once
// Keeps meter clocks right: after a clock read it shifts the meter's clock, or sets it when it is
// far off. Produces no payload.
#include "clock.h"
#include "ivarnok5_creator.h"

class Varnok5FromClockCreator : public IVarnok5Creator {
    Q_OBJECT
public:
    // Off by this much or less: left alone.
    static constexpr qint64 kToleranceMs = 5000;
    // Off by this much or more: set instead of shifted (shift_time takes at most 900 s).
    static constexpr qint64 kSetThresholdMs = 900000;

    explicit Varnok5FromClockCreator(const Clock& clock = system_clock());

    // Always false: a correction is a forced script, not a payload.
    bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                        const MeterExchangeScript& script, bool ok) override;

private:
    const Clock& clock_;
};
