#include "clock.h"

#include <QElapsedTimer>

namespace {
class SystemClock : public Clock {
public:
    SystemClock() { elapsed_.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 monotonic_ms() const override { return elapsed_.elapsed(); }

private:
    QElapsedTimer elapsed_;
};
} // namespace

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}
