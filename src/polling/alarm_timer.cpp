#include "alarm_timer.h"

#include "polling_metatypes.h"

#include <QDebug>
#include <QTimer>

#include <easylogging++.h>

#include <vector>

namespace {
constexpr int tick_interval_ms = 1000;

QDateTime whole_second(const QDateTime& t)
{
    const QTime time = t.time();
    return QDateTime(t.date(), QTime(time.hour(), time.minute(), time.second()));
}

bool matches(const AlarmKey& key, const QDate& day, const QTime& second)
{
    const QDate& date = std::get<0>(key);
    const QTime& time = std::get<1>(key);
    if (time.hour() != second.hour() || time.minute() != second.minute() || time.second() != second.second())
        return false;
    return date.isNull() || (date.day() == day.day() && date.month() == day.month());
}
} // namespace

AlarmTimer::AlarmTimer(QObject* parent) : AlarmTimer(system_clock(), parent) {}

AlarmTimer::AlarmTimer(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), timer_(new QTimer(this))
{
    register_polling_metatypes();
    timer_->setInterval(tick_interval_ms);
    connect(timer_, &QTimer::timeout, this, &AlarmTimer::timer_timeout);
}

QMap<AlarmKey, bool> AlarmTimer::get_all_alarms() const
{
    return alarms_;
}

void AlarmTimer::start_alarm_timer()
{
    timer_->start();
}

void AlarmTimer::stop_alarm_timer()
{
    timer_->stop();
}

void AlarmTimer::add_alarm(const AlarmKey& alrm)
{
    AlarmKey key = alrm;
    QTime& time = std::get<1>(key);
    time = time.addMSecs(-time.msec());
    const bool contains = alarms_.contains(key);
    if (!contains && time.isValid()) {
        alarms_.insert(key, false);
        qDebug() << "Added alarm:" << std::get<0>(key) << time;
        return;
    }
    qDebug() << "Alarm doesn't add:" << std::get<0>(key) << time << "Is contains alarm:" << (contains ? "true" : "false");
}

void AlarmTimer::reset_alarms()
{
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it)
        it.value() = false;
}

void AlarmTimer::clear_all_alarms()
{
    stop_alarm_timer();
    alarms_.clear();
}

void AlarmTimer::timer_timeout()
{
    const QDateTime now = whole_second(clock_.now());
    if (!last_checked_.isValid()) {
        last_checked_ = now;
        fire_alarms_of(now);
        return;
    }
    const qint64 gap = last_checked_.secsTo(now);
    if (gap == 0)
        return;
    if (gap < 0) {
        // A small step back (clock adjustment) would repeat seconds whose alarms have fired
        // already: wait until the clock passes them again. A large one means the clock was
        // wrong before; start over from the new time.
        if (-gap <= max_catch_up_seconds)
            return;
        CLOG(WARNING, "default") << "Clock set back by" << -gap << "s; alarms go on from"
                                 << now.toString("dd.MM.yyyy hh:mm:ss");
        last_checked_ = now;
        fire_alarms_of(now);
        return;
    }
    QDateTime second = last_checked_.addSecs(1);
    if (gap > max_catch_up_seconds) {
        CLOG(WARNING, "default") << "Alarm timer was" << gap << "s late; alarms of the"
                                 << gap - max_catch_up_seconds << "oldest seconds are skipped";
        second = now.addSecs(1 - max_catch_up_seconds);
    }
    last_checked_ = now;
    for (; second <= now; second = second.addSecs(1))
        fire_alarms_of(second);
}

void AlarmTimer::fire_alarms_of(const QDateTime& second)
{
    const QDate day = second.date();
    const QTime time = second.time();
    std::vector<AlarmKey> due;
    for (auto it = alarms_.cbegin(); it != alarms_.cend(); ++it) {
        if (!it.value() && matches(it.key(), day, time))
            due.push_back(it.key());
    }
    // A receiver connected directly may change the alarms while they are being emitted.
    for (const AlarmKey& key : due) {
        auto live = alarms_.find(key);
        if (live == alarms_.end() || live.value())
            continue;
        if (!std::get<2>(key))
            live.value() = true;
        emit alarm(std::get<0>(key), std::get<1>(key));
    }
}
