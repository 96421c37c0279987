#include "alarm_timer.h"

#include "debug_lines.h"
#include "polling_metatypes.h"

#include <QDebug>
#include <QTimer>

#include <easylogging++.h>

#include <string>
#include <vector>

namespace {
constexpr int tick_interval_ms = 1000;
constexpr int64_t seconds_per_day = 86400;

// Seconds are counted on the wall clock (local date and time of day), the scale alarms are set
// in, which also keeps time-zone conversions out of the once-a-second check.
int64_t wall_second(const QDateTime& t)
{
    return t.date().toJulianDay() * seconds_per_day + t.time().msecsSinceStartOfDay() / 1000;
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
        qCDebug(debug_lines) << "Added alarm:" << std::get<0>(key) << time;
        return;
    }
    qCDebug(debug_lines) << "Alarm doesn't add:" << std::get<0>(key) << time << "Is contains alarm:" << (contains ? "true" : "false");
}

void AlarmTimer::remove_alarm(const AlarmKey& alrm)
{
    AlarmKey key = alrm;
    QTime& time = std::get<1>(key);
    time = time.addMSecs(-time.msec());
    alarms_.remove(key);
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
    const int64_t now = wall_second(clock_.now());
    const qint64 now_ms = clock_.monotonic_ms();
    if (!last_checked_) {
        last_checked_ = now;
        last_checked_at_ms_ = now_ms;
        stretch_start_ = now;
        fire_alarms_of(now);
        return;
    }
    const int64_t gap = now - *last_checked_;
    if (gap == 0)
        return;
    const int64_t passed = (now_ms - last_checked_at_ms_) / 1000;
    const int64_t previous = *last_checked_;
    last_checked_ = now;
    last_checked_at_ms_ = now_ms;
    if (gap < 0 || gap - passed > max_catch_up_seconds) {
        // The clock itself was stepped (time sync after boot, a correction, an operator): the
        // alarms between the old and the new time are not due, and none fires twice.
        report_step(previous + passed, now, gap - passed);
        start_stretch(previous, now);
        if (!checked_before(now))
            fire_alarms_of(now);
        return;
    }
    int64_t second = previous + 1;
    if (gap > max_catch_up_seconds) {
        CLOG(WARNING, "default") << "Alarm timer was" << gap << "s late; alarms of the"
                                 << gap - max_catch_up_seconds << "oldest seconds are skipped";
        second = now + 1 - max_catch_up_seconds;
    }
    for (; second <= now; ++second) {
        if (!checked_before(second))
            fire_alarms_of(second);
    }
}

bool AlarmTimer::checked_before(int64_t second) const
{
    for (const auto& [first, last] : checked_) {
        if (second >= first && second <= last)
            return true;
    }
    return false;
}

void AlarmTimer::start_stretch(int64_t last_checked, int64_t next)
{
    checked_.emplace_back(stretch_start_, last_checked);
    // Only a clock stepped back and forth many times fills this; the oldest memory goes first.
    if (checked_.size() > max_checked_stretches)
        checked_.erase(checked_.begin());
    stretch_start_ = next;
}

void AlarmTimer::report_step(int64_t from, int64_t to, qint64 step)
{
    const auto as_text = [](int64_t second) {
        const QDate day = QDate::fromJulianDay(second / seconds_per_day);
        const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(second % seconds_per_day) * 1000);
        return (day.toString("dd.MM.yyyy") + " " + time.toString("hh:mm:ss")).toStdString();
    };
    const qint64 size = step < 0 ? -step : step;
    std::string amount = std::to_string(size) + " s";
    if (size >= 60) {
        const QTime rest = QTime::fromMSecsSinceStartOfDay(static_cast<int>(size % seconds_per_day) * 1000);
        amount = (size >= seconds_per_day ? std::to_string(size / seconds_per_day) + " d " : std::string())
                 + rest.toString("hh:mm:ss").toStdString() + " (" + amount + ")";
    }
    if (step > 0)
        CLOG(WARNING, "default") << "Controller clock stepped forward by " + amount + " from " + as_text(from) + " to "
                                        + as_text(to) + "; alarms in between are not caught up, each task runs at its next time";
    else
        CLOG(WARNING, "default") << "Controller clock stepped back by " + amount + " from " + as_text(from) + " to "
                                        + as_text(to) + "; alarms that fired already do not fire again";
    emit clock_stepped(step);
}

void AlarmTimer::fire_alarms_of(int64_t second)
{
    const QDate day = QDate::fromJulianDay(second / seconds_per_day);
    const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(second % seconds_per_day) * 1000);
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
