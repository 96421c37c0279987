#pragma once
// Guards against a second service process on the machine: a shared-memory segment held for the
// life of the process, checked under a system semaphore.
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

#include <memory>

class SingleInstanceGuard {
public:
    SingleInstanceGuard();
    // True when this process now owns the instance segment, or when the segment cannot be made at
    // all (see problem()); false when another instance is alive.
    bool acquire();
    // Why the segment could not be made; empty when it is held or another instance was found.
    QString problem() const { return problem_; }

private:
    // Removes a segment under the key that nobody is attached to any more.
    void remove_stale_segment();

    QSystemSemaphore semaphore_;
    std::unique_ptr<QSharedMemory> probe_;
    std::unique_ptr<QSharedMemory> instance_;
    QString problem_;
};
