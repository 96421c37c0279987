#include "epoll_event_dispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// QtCore's count of events posted and not yet sent, in every thread.
Q_CORE_EXPORT uint qGlobalPostedEventsCount();

namespace {

constexpr int kEventsPerWait = 256;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kNsPerMs = 1000000;

// What a ready descriptor means for each kind of notifier, as Qt's poll() dispatcher reads it.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr uint32_t kExceptionEvents = EPOLLPRI | EPOLLHUP | EPOLLERR;

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (epoll_fd_ < 0 || wake_fd_ < 0)
        qFatal("EpollEventDispatcher: no epoll or eventfd descriptor (errno %d)", errno);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &e) != 0)
        qFatal("EpollEventDispatcher: cannot watch its wake-up descriptor (errno %d)", errno);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

void EpollEventDispatcher::wakeUp()
{
    if (wake_pending_.exchange(true))
        return;
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollEventDispatcher::interrupt()
{
    interrupted_ = true;
    wakeUp();
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    Notifiers& n = notifiers_[fd];
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        n.read = notifier;
        break;
    case QSocketNotifier::Write:
        n.write = notifier;
        break;
    case QSocketNotifier::Exception:
        n.exception = notifier;
        break;
    }
    update_interest(fd, n);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    drop_pending(notifier);
    const int fd = static_cast<int>(notifier->socket());
    const auto it = notifiers_.find(fd);
    if (it == notifiers_.end())
        return;
    Notifiers& n = it->second;
    if (n.read == notifier)
        n.read = nullptr;
    if (n.write == notifier)
        n.write = nullptr;
    if (n.exception == notifier)
        n.exception = nullptr;
    update_interest(fd, n);
    if (n.read == nullptr && n.write == nullptr && n.exception == nullptr)
        notifiers_.erase(it);
}

void EpollEventDispatcher::update_interest(int fd, Notifiers& n)
{
    epoll_event e{};
    e.data.fd = fd;
    if (n.read != nullptr)
        e.events |= EPOLLIN;
    if (n.write != nullptr)
        e.events |= EPOLLOUT;
    if (n.exception != nullptr)
        e.events |= EPOLLPRI;
    if (e.events == 0) {
        if (n.polled)
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &e);  // EBADF: closed already, and gone from the set
        n.polled = false;
        always_ready_.erase(fd);
        return;
    }
    if (always_ready_.count(fd) != 0)
        return;
    if (::epoll_ctl(epoll_fd_, n.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0) {
        n.polled = true;
        return;
    }
    if (!n.polled && errno == EEXIST && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e) == 0) {
        n.polled = true;  // a descriptor closed and opened again under the same number
        return;
    }
    // A regular file, which poll() reports ready at once and epoll refuses.
    if (errno == EPERM)
        always_ready_.insert(fd);
}

void EpollEventDispatcher::drop_pending(QSocketNotifier* notifier)
{
    for (auto& p : pending_) {
        if (p.first == notifier)
            p.first = nullptr;
    }
}

void EpollEventDispatcher::registerTimer(int timer_id, int interval, Qt::TimerType type, QObject* object)
{
    unregisterTimer(timer_id);
    Timer t;
    t.interval = interval < 0 ? 0 : interval;
    t.type = type;
    t.object = object;
    t.due_ns = now_ns() + static_cast<int64_t>(t.interval) * kNsPerMs;
    timers_.emplace(timer_id, t);
    timer_queue_.emplace(t.due_ns, timer_id);
}

bool EpollEventDispatcher::unregisterTimer(int timer_id)
{
    const auto it = timers_.find(timer_id);
    if (it == timers_.end())
        return false;
    timer_queue_.erase({it->second.due_ns, timer_id});
    timers_.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.object == object) {
            timer_queue_.erase({it->second.due_ns, it->first});
            it = timers_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const auto& [id, t] : timers_) {
        if (t.object == object)
            list.append(TimerInfo(id, t.interval, t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timer_id)
{
    const auto it = timers_.find(timer_id);
    if (it == timers_.end())
        return -1;
    const int64_t left = it->second.due_ns - now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

int EpollEventDispatcher::wait_ms(bool can_wait) const
{
    if (!can_wait || !always_ready_.empty())
        return 0;
    if (timer_queue_.empty())
        return -1;
    const int64_t left = timer_queue_.begin()->first - now_ns();
    if (left <= 0)
        return 0;
    // Rounded up: waking before the timer is due would only spin until it is.
    const int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted_ = false;
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool include_notifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool include_timers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool can_wait = !interrupted_ && (flags & QEventLoop::WaitForMoreEvents);
    if (can_wait)
        emit aboutToBlock();
    if (interrupted_)
        return false;

    epoll_event events[kEventsPerWait];
    int ready = ::epoll_wait(epoll_fd_, events, kEventsPerWait, wait_ms(can_wait && include_timers));
    if (ready < 0)
        ready = 0;  // EINTR: a signal; the next pass waits again

    int processed = 0;
    pending_.clear();
    for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd_) {
            // Read first, then clear the flag: while the flag is set the descriptor stays readable,
            // so a wake-up skipped for the flag still ends the next wait. A post whose wake-up is
            // skipped between the two is in the queue already, and the next pass sends it.
            uint64_t count = 0;
            while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
            wake_pending_ = false;
            ++processed;
            continue;
        }
        if (!include_notifiers)
            continue;
        const auto it = notifiers_.find(fd);
        if (it == notifiers_.end())
            continue;
        const uint32_t got = events[i].events;
        const Notifiers& n = it->second;
        if (n.read != nullptr && (got & kReadEvents) != 0)
            pending_.emplace_back(n.read, 0);
        if (n.write != nullptr && (got & kWriteEvents) != 0)
            pending_.emplace_back(n.write, 0);
        if (n.exception != nullptr && (got & kExceptionEvents) != 0)
            pending_.emplace_back(n.exception, 0);
    }
    if (include_notifiers) {
        for (const int fd : always_ready_) {
            const Notifiers& n = notifiers_[fd];
            if (n.read != nullptr)
                pending_.emplace_back(n.read, 0);
            if (n.write != nullptr)
                pending_.emplace_back(n.write, 0);
        }
        processed += activate_notifiers(static_cast<int>(pending_.size()));
    }
    if (include_timers)
        processed += activate_timers();
    return processed > 0;
}

int EpollEventDispatcher::activate_notifiers(int ready)
{
    int sent = 0;
    // By index: a notifier's slot may register others, which never join this pass.
    for (int i = 0; i < ready && i < static_cast<int>(pending_.size()); ++i) {
        QSocketNotifier* notifier = pending_[static_cast<std::size_t>(i)].first;
        if (notifier == nullptr)
            continue;
        pending_[static_cast<std::size_t>(i)].first = nullptr;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++sent;
    }
    pending_.clear();
    return sent;
}

int EpollEventDispatcher::activate_timers()
{
    const int64_t now = now_ns();
    // The timers due now, each fired once in this pass, earliest first; a timer started or
    // restarted by one of them waits for the next pass.
    std::vector<int> due;
    for (const auto& [when, id] : timer_queue_) {
        if (when > now)
            break;
        due.push_back(id);
    }
    int fired = 0;
    for (const int id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end() || it->second.firing || it->second.due_ns > now)
            continue;
        Timer& t = it->second;
        timer_queue_.erase({t.due_ns, id});
        const int64_t interval_ns = static_cast<int64_t>(t.interval) * kNsPerMs;
        t.due_ns += interval_ns;
        if (t.due_ns < now)
            t.due_ns = now + interval_ns;  // missed periods are not made up for
        timer_queue_.emplace(t.due_ns, id);
        t.firing = true;
        QObject* object = t.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        it = timers_.find(id);  // killed, or killed and started again, by its own receiver
        if (it != timers_.end())
            it->second.firing = false;
    }
    return fired;
}
