#pragma once
// An event dispatcher for the main thread built on epoll. Qt's own dispatchers hand every socket
// notifier to poll() on every pass of the event loop, so a pass costs as much as the sockets open:
// hundreds in the service's rounds, tens of thousands in a simulator of a fleet. Here a pass costs
// as much as the sockets that are ready. Install it before the application object exists:
//     QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
#include <QAbstractEventDispatcher>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;

class EpollEventDispatcher : public QAbstractEventDispatcher {
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timer_id, int interval, Qt::TimerType type, QObject* object) override;
    bool unregisterTimer(int timer_id) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timer_id) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override {}

private:
    struct Notifiers {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        bool polled = false;  // in the epoll set (a file epoll refuses is always ready instead)
    };
    struct Timer {
        int interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        int64_t due_ns = 0;
        bool firing = false;  // its event is being delivered: a nested loop does not fire it again
    };

    void update_interest(int fd, Notifiers& n);
    int wait_ms(bool can_wait) const;
    int activate_notifiers(int ready);
    int activate_timers();
    void drop_pending(QSocketNotifier* notifier);

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> wake_pending_{false};
    std::atomic<bool> interrupted_{false};
    std::unordered_map<int, Notifiers> notifiers_;
    std::set<int> always_ready_;  // descriptors epoll cannot watch (regular files): ready at once
    // Notifiers found ready in this pass, delivered one by one; one that goes away meanwhile is
    // cleared here so that nothing is sent to it.
    std::vector<std::pair<QSocketNotifier*, int>> pending_;
    std::unordered_map<int, Timer> timers_;
    std::set<std::pair<int64_t, int>> timer_queue_;  // due time (ns), timer id
};
