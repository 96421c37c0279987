#pragma once
// The only state shared by the event-loop thread and the broker thread, always under one mutex.
#include "link_messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class LinkMailbox {
public:
    LinkMailbox();
    ~LinkMailbox();
    LinkMailbox(const LinkMailbox&) = delete;
    LinkMailbox& operator=(const LinkMailbox&) = delete;

    // Event-loop side.
    void set_waker(std::function<void()> waker); // called (under the lock) when events arrive
    bool post_publish(OutgoingMessage message);  // false when the backlog is full
    void set_connection_wanted(bool wanted);
    void request_stop();
    void interrupt_socket();                     // unblocks a send or receive in progress
    bool wait_finished(std::chrono::milliseconds timeout);
    std::deque<LinkEvent> take_events();

    // Broker-thread side.
    bool stop_requested() const;
    bool connection_wanted() const;
    std::deque<OutgoingMessage> take_publishes();
    // Sleeps until the deadline, a stop, a publish, or a wanted state other than the one seen.
    void wait_until(std::chrono::steady_clock::time_point deadline, bool wanted_seen);
    int wake_fd() const { return wake_fd_; }
    void drain_wake_fd();
    void push_event(LinkEvent event);
    void set_active_socket(int fd);
    void mark_finished();

    static constexpr std::size_t kMaxPendingPublishes = 10000;

private:
    void wake_broker_thread();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<OutgoingMessage> publishes_;
    std::deque<LinkEvent> events_;
    std::function<void()> waker_;
    bool wake_posted_ = false;
    bool wanted_ = false;
    bool stop_ = false;
    bool finished_ = false;
    int active_fd_ = -1;
    int wake_fd_ = -1;
};
