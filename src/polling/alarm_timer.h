#pragma once
// Fires `alarm` for every daily or calendar time that the wall clock reaches, once per second
// of the clock, catching up seconds the event loop was too busy to tick on. A step of the wall
// clock itself (told from a late loop by the monotonic clock) is not caught up: after a step
// forward every alarm fires at its next time, and after a step back the seconds already checked
// stay silent when the clock passes them again.
#include "clock.h"

#include <QDate>
#include <QMap>
#include <QObject>
#include <QTime>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QTimer;

// (date, time, repeat): a null date is daily; a valid date matches its day and month every year.
using AlarmKey = std::tuple<QDate, QTime, bool>;

class AlarmTimer : public QObject {
    Q_OBJECT
public:
    // Late ticks catch up at most this many seconds; older ones are given up with a warning. The
    // wall clock running ahead of the monotonic one by more than this is a step forward.
    static constexpr int max_catch_up_seconds = 300;
    // Stretches of seconds remembered as checked across steps back.
    static constexpr std::size_t max_checked_stretches = 16;

    explicit AlarmTimer(QObject* parent = nullptr);
    explicit AlarmTimer(Clock& clock, QObject* parent = nullptr);

    // Alarm key -> fired (only one-shot alarms are ever marked fired).
    QMap<AlarmKey, bool> get_all_alarms() const;

signals:
    void alarm(QDate date_alarm, QTime tm_alarm);
    // The wall clock stepped by `seconds` (negative: back) beyond the time that passed.
    void clock_stepped(qint64 seconds);

public slots:
    void start_alarm_timer();
    void stop_alarm_timer();
    void add_alarm(const AlarmKey& alrm);
    // Takes one alarm out (its time taken to the second, as add_alarm keeps it).
    void remove_alarm(const AlarmKey& alrm);
    void reset_alarms();
    void clear_all_alarms();
    void timer_timeout();

private:
    void fire_alarms_of(int64_t wall_second);
    bool checked_before(int64_t wall_second) const;
    // Keeps the stretch of checked seconds that ends at `last_checked`; a new one starts at `next`.
    void start_stretch(int64_t last_checked, int64_t next);
    void report_step(int64_t from, int64_t to, qint64 step);

    Clock& clock_;
    QTimer* timer_;
    QMap<AlarmKey, bool> alarms_;
    // Newest wall-clock second already checked; every second is checked once.
    std::optional<int64_t> last_checked_;
    qint64 last_checked_at_ms_ = 0; // monotonic time of that check
    int64_t stretch_start_ = 0;
    // Earlier stretches [first, last] of checked seconds, left by steps back.
    std::vector<std::pair<int64_t, int64_t>> checked_;
};
