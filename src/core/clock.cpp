#include "clock.h"

namespace {
class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};
} // namespace

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}
