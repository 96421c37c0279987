#pragma once
// The one source of "now" for alarms, statuses and clock corrections, so that tests can move
// time without sleeping. Components take a Clock& and default to system_clock().
#include <QDateTime>

class Clock {
public:
    virtual ~Clock() = default;
    // Current local time.
    virtual QDateTime now() const = 0;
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
    void set(const QDateTime& t) { now_ = t; }
    void advance_ms(qint64 ms) { now_ = now_.addMSecs(ms); }

private:
    QDateTime now_;
};
