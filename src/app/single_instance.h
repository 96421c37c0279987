#pragma once
// Guards against a second service process on the machine: a shared-memory segment held for the
// life of the process, checked under a system semaphore.
#include <QSharedMemory>
#include <QSystemSemaphore>

#include <memory>

class SingleInstanceGuard {
public:
    SingleInstanceGuard();
    // True when this process now owns the instance segment; false when another instance is alive.
    bool acquire();

private:
    QSystemSemaphore semaphore_;
    std::unique_ptr<QSharedMemory> probe_;
    std::unique_ptr<QSharedMemory> instance_;
};
