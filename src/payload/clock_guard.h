#pragma once
// Stands between a meter's clock reading and its correction: no meter clock is shifted or set
// from a controller clock the kernel does not call synchronised, or that most meters read lately
// disagree with by the same amount. A large correction waits until enough meters were read to
// tell which clock is wrong; its meter is then read again.
#include "clock.h"
#include "clock_guard_settings.h"
#include "clock_sync.h"
#include "clock_verdict.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <set>
#include <string>

class ClockGuard : public QObject {
    Q_OBJECT
public:
    enum class Decision { Correct, Wait, Withhold };

    explicit ClockGuard(ClockGuardSettings settings, ClockSyncQuery sync = kernel_clock_sync,
                        const Clock& clock = system_clock(), QObject* parent = nullptr);

    // `waiting`: a meter in session whose correction waits (the engine keeps its task);
    // `read_again`: its clock is to be read again now that the controller's clock is trusted.
    void set_listeners(std::function<void(const std::string&)> waiting,
                       std::function<void(const std::string&)> read_again);

    // A meter's clock was read `diff_ms` off the controller's (positive: the meter is ahead); the
    // reading is kept for later verdicts. Whether a correction beyond `tolerance_ms` may be made.
    Decision judge_reading(const std::string& meter_id, qint64 diff_ms, qint64 tolerance_ms);

    // The "clock" part of get_service_status.
    QJsonObject status() const;
    ClockVerdict verdict() const;

signals:
    // One meter's correction not made, for the metric: "unsynchronised", "controller_clock" or
    // "too_few_meters".
    void correction_withheld(const QString& reason);
    // Whether meter clocks may be corrected from the controller's clock, after each judgement.
    void controller_clock_doubted(bool doubted);

public slots:
    // The engine is idle: the round's one WARNING says why corrections were withheld, and
    // corrections still waiting for a verdict are given up.
    void round_finished();
    // The controller's clock stepped: readings measured against the old time are meaningless.
    void controller_clock_stepped(qint64 seconds);

private:
    struct Reading {
        qint64 diff_ms = 0;
        qint64 at_ms = 0; // monotonic
    };
    void forget_old_readings();
    void withhold(const QString& reason, const std::string& warning, int meters);
    void release_waiting(const std::string& except);

    ClockGuardSettings settings_;
    ClockSyncQuery sync_;
    const Clock& clock_;
    std::map<std::string, Reading> readings_;
    std::set<std::string> waiting_;
    std::function<void(const std::string&)> on_waiting_;
    std::function<void(const std::string&)> on_read_again_;
    // Why corrections were withheld in this round, told once when it ends.
    std::string round_warning_;
    std::map<QString, qint64> withheld_;
    QString last_warning_;
    QDateTime last_warning_at_;
};
