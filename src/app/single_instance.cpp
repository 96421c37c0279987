#include "single_instance.h"

namespace {
const QString kSemaphoreKey = QStringLiteral("wozmci_ib_tyiwxu3_0");
const QString kSegmentKey = QStringLiteral("spodes_to_varnok5_2");
// A create() refused because the key already exists is retried this often: the system key is made
// from the inode of a file under the temporary directory (16 bits of it), and a file made anew may
// get the key of one whose killed owner left its segment behind. Each retry removes one such
// segment and makes the key file anew.
const int kCreateAttempts = 16;
} // namespace

SingleInstanceGuard::SingleInstanceGuard()
    : semaphore_(kSemaphoreKey, 1, QSystemSemaphore::Open)
{
}

void SingleInstanceGuard::remove_stale_segment()
{
    // Attaching and detaching at once removes a segment left behind by a killed instance: with
    // Qt on Linux, a segment whose last user detaches is removed.
    probe_ = std::make_unique<QSharedMemory>(kSegmentKey);
    if (probe_->attach())
        probe_->detach();
}

bool SingleInstanceGuard::acquire()
{
    semaphore_.acquire();
    bool owner = true;
    for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
        problem_.clear();
        remove_stale_segment();
        instance_ = std::make_unique<QSharedMemory>(kSegmentKey);
        if (instance_->attach()) {
            owner = false;
            break;
        }
        if (instance_->create(1))
            break;
        // Not held: say why, so that the caller can report it rather than run unguarded unawares.
        problem_ = instance_->errorString();
        if (instance_->error() != QSharedMemory::AlreadyExists)
            break;
    }
    semaphore_.release();
    return owner;
}
