#include "single_instance.h"

namespace {
const QString kSemaphoreKey = QStringLiteral("wozmci_ib_tyiwxu3_0");
const QString kSegmentKey = QStringLiteral("spodes_to_varnok5_2");
} // namespace

SingleInstanceGuard::SingleInstanceGuard()
    : semaphore_(kSemaphoreKey, 1, QSystemSemaphore::Open)
{
}

bool SingleInstanceGuard::acquire()
{
    semaphore_.acquire();
    // Attaching and detaching at once removes a segment left behind by a killed instance.
    probe_ = std::make_unique<QSharedMemory>(kSegmentKey);
    if (probe_->attach())
        probe_->detach();

    instance_ = std::make_unique<QSharedMemory>(kSegmentKey);
    if (instance_->attach()) {
        semaphore_.release();
        return false;
    }
    instance_->create(1);
    semaphore_.release();
    return true;
}
