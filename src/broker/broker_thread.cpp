#include "broker_thread.h"

#include "amqp_worker.h"

#include <QCoreApplication>

#include <openssl/crypto.h>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace {
constexpr std::chrono::milliseconds kPoliteStop{150};
constexpr std::chrono::milliseconds kForcedStop{150};
constexpr std::chrono::seconds kShutdownWait{30};

struct RunningThreads {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// Never destroyed: a thread left running may still report its end during static destruction.
RunningThreads& running_threads()
{
    static auto* threads = new RunningThreads;
    return *threads;
}

void wait_at_shutdown()
{
    BrokerThread::wait_for_broker_threads(kShutdownWait);
}
} // namespace

BrokerThread::BrokerThread(LinkConfig config, LinkTimeouts timeouts, std::function<void()> waker)
    : mailbox_(std::make_shared<LinkMailbox>())
{
    static std::once_flag shutdown_hook;
    std::call_once(shutdown_hook, [] { qAddPostRoutine(wait_at_shutdown); });

    mailbox_->set_waker(std::move(waker));
    {
        std::lock_guard<std::mutex> lock(running_threads().mutex);
        ++running_threads().count;
    }
    thread_ = std::thread([mailbox = mailbox_, config = std::move(config), timeouts] {
        try {
            AmqpWorker(config, timeouts, mailbox).run();
        } catch (const std::exception& e) {
            mailbox->push_event({LinkEvent::Kind::Disconnected, QByteArray(),
                                 QStringLiteral("broker thread failed: ") + QString::fromUtf8(e.what()), 0});
        } catch (...) {
            mailbox->push_event({LinkEvent::Kind::Disconnected, QByteArray(), QStringLiteral("broker thread failed"), 0});
        }
        // OpenSSL keeps an error queue per thread, freed only when the thread exits, which may be
        // after the process has stopped waiting for it: free it while the thread is still counted.
        OPENSSL_thread_stop();
        mailbox->mark_finished();
        RunningThreads& threads = running_threads();
        std::lock_guard<std::mutex> lock(threads.mutex);
        --threads.count;
        threads.changed.notify_all();
    });
}

BrokerThread::~BrokerThread()
{
    mailbox_->request_stop();
    bool finished = mailbox_->wait_finished(kPoliteStop);
    if (!finished) {
        mailbox_->interrupt_socket();
        finished = mailbox_->wait_finished(kForcedStop);
    }
    if (finished)
        thread_.join();
    else
        thread_.detach();
}

bool BrokerThread::wait_for_broker_threads(std::chrono::milliseconds timeout)
{
    RunningThreads& threads = running_threads();
    std::unique_lock<std::mutex> lock(threads.mutex);
    return threads.changed.wait_for(lock, timeout, [&] { return threads.count == 0; });
}
