#pragma once
// Last line of defence against a meter link that never reports back: a time budget per meter,
// sized from the answer time-out and the number of scripts, counted on the engine's monotonic
// clock so that a step of the wall clock neither cuts it short nor stretches it.
#include "clock.h"

#include <QDateTime>

#include <cstddef>
#include <cstdint>

class MeterGuard {
public:
    explicit MeterGuard(Clock& clock) : clock_(clock) {}

    // Seconds a meter may take: the transport connect, the three connection steps and
    // several frames per script, each frame allowed the full answer time-out.
    static int64_t budget_seconds(std::size_t scripts, uint16_t answer_timeout_sec);

    void arm(std::size_t scripts, uint16_t answer_timeout_sec);
    // A script added while the meter is served gets its own share of time.
    void extend_for_script(uint16_t answer_timeout_sec);
    void disarm() { armed_ = false; }
    bool is_armed() const { return armed_; }
    int64_t budget() const { return budget_; }
    bool expired();

private:
    Clock& clock_;
    bool armed_ = false;
    qint64 started_ms_ = 0;
    int64_t budget_ = 0;
};
