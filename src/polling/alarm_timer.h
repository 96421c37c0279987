#pragma once
// Fires `alarm` for every daily or calendar time that the wall clock reaches, once per second
// of the clock, catching up seconds the event loop was too busy to tick on.
#include "clock.h"

#include <QDate>
#include <QMap>
#include <QObject>
#include <QTime>

#include <cstdint>
#include <optional>
#include <tuple>

class QTimer;

// (date, time, repeat): a null date is daily; a valid date matches its day and month every year.
using AlarmKey = std::tuple<QDate, QTime, bool>;

class AlarmTimer : public QObject {
    Q_OBJECT
public:
    // Late ticks catch up at most this many seconds; older ones are given up with a warning.
    static constexpr int max_catch_up_seconds = 300;

    explicit AlarmTimer(QObject* parent = nullptr);
    explicit AlarmTimer(Clock& clock, QObject* parent = nullptr);

    // Alarm key -> fired (only one-shot alarms are ever marked fired).
    QMap<AlarmKey, bool> get_all_alarms() const;

signals:
    void alarm(QDate date_alarm, QTime tm_alarm);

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

    Clock& clock_;
    QTimer* timer_;
    QMap<AlarmKey, bool> alarms_;
    // Newest wall-clock second already checked; every second is checked once.
    std::optional<int64_t> last_checked_;
};
