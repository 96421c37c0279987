#pragma once
// The thread that owns the broker connection. Destroying it never blocks the caller for long: a
// thread stuck in a name lookup or a connect is left to finish by itself, and the application
// waits for such threads when it shuts down.
#include "link_mailbox.h"

#include <functional>
#include <memory>
#include <thread>

class BrokerThread {
public:
    BrokerThread(LinkConfig config, LinkTimeouts timeouts, std::function<void()> waker);
    ~BrokerThread();
    BrokerThread(const BrokerThread&) = delete;
    BrokerThread& operator=(const BrokerThread&) = delete;

    LinkMailbox& mailbox() { return *mailbox_; }

    // Waits up to `timeout` until no broker thread runs any more; true when none is left.
    static bool wait_for_broker_threads(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<LinkMailbox> mailbox_;
    std::thread thread_;
};
