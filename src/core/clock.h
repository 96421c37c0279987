#pragma once
// The one source of "now" for alarms, statuses and clock corrections, so that tests can move
// time without sleeping. Components take a Clock& and default to system_clock().
#include <QDateTime>

class Clock {
public:
    virtual ~Clock() = default;
    // Current local time.
    virtual QDateTime now() const = 0;
    // Milliseconds from an arbitrary origin that only ever move forward at the pace of real time,
    // whatever is done to the wall clock (NTP steps, a controller booting at 1970): for time-outs.
    virtual qint64 monotonic_ms() const = 0;
};

// The host's clock (QDateTime::currentDateTime()).
Clock& system_clock();

// A clock that only moves when told to; for tests and simulations.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0)))
        : now_(std::move(start))
    {
    }
    QDateTime now() const override { return now_; }
    qint64 monotonic_ms() const override { return monotonic_ms_; }
    // A step of the wall clock only; time-outs do not see it.
    void set(const QDateTime& t) { now_ = t; }
    // Time passing: both clocks move.
    void advance_ms(qint64 ms)
    {
        now_ = now_.addMSecs(ms);
        monotonic_ms_ += ms;
    }

private:
    QDateTime now_;
    qint64 monotonic_ms_ = 0;
};
