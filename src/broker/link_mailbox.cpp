#include "link_mailbox.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

LinkMailbox::LinkMailbox()
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

LinkMailbox::~LinkMailbox()
{
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

void LinkMailbox::set_waker(std::function<void()> waker)
{
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = std::move(waker);
    wake_posted_ = false;
}

bool LinkMailbox::post_publish(OutgoingMessage message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (publishes_.size() >= kMaxPendingPublishes)
        return false;
    publishes_.push_back(std::move(message));
    // The broker thread takes every waiting publish at once; one wake per batch is enough.
    if (publishes_.size() == 1)
        wake_broker_thread();
    return true;
}

void LinkMailbox::set_connection_wanted(bool wanted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = wanted;
    wake_broker_thread();
}

void LinkMailbox::request_stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Nobody reads events any more; the receiver may be gone the moment this returns.
    waker_ = nullptr;
    wake_broker_thread();
}

void LinkMailbox::interrupt_socket()
{
    // The broker thread forgets the descriptor under the same lock before closing it,
    // so this never touches a descriptor that was closed and reused.
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_fd_ >= 0)
        ::shutdown(active_fd_, SHUT_RDWR);
}

bool LinkMailbox::wait_finished(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return finished_; });
}

std::deque<LinkEvent> LinkMailbox::take_events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    wake_posted_ = false;
    std::deque<LinkEvent> taken;
    taken.swap(events_);
    return taken;
}

bool LinkMailbox::stop_requested() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool LinkMailbox::connection_wanted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_ && !stop_;
}

std::deque<OutgoingMessage> LinkMailbox::take_publishes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<OutgoingMessage> taken;
    taken.swap(publishes_);
    return taken;
}

void LinkMailbox::wait_until(std::chrono::steady_clock::time_point deadline, bool wanted_seen)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline,
                        [&] { return stop_ || wanted_ != wanted_seen || !publishes_.empty(); });
}

void LinkMailbox::drain_wake_fd()
{
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) > 0) {
    }
}

void LinkMailbox::push_event(LinkEvent event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waker_)
        return;
    events_.push_back(std::move(event));
    if (!wake_posted_) {
        wake_posted_ = true;
        waker_();
    }
}

void LinkMailbox::set_active_socket(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    active_fd_ = fd;
}

void LinkMailbox::mark_finished()
{
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    active_fd_ = -1;
    changed_.notify_all();
}

void LinkMailbox::wake_broker_thread()
{
    changed_.notify_all();
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // A full counter already means "wake up"; nothing is lost.
    }
}
