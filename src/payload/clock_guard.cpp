#include "clock_guard.h"


#include <easylogging++.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {
constexpr qint64 kMsPerHour = 3600 * 1000;

std::string seconds_text(qint64 ms)
{
    return std::to_string(std::llabs(ms) / 1000) + " s";
}
} // namespace

ClockGuard::ClockGuard(ClockGuardSettings settings, ClockSyncQuery sync, const Clock& clock, QObject* parent)
    : QObject(parent)
    , settings_(std::move(settings))
    , sync_(std::move(sync))
    , clock_(clock)
{
}

void ClockGuard::set_listeners(std::function<void(const std::string&)> waiting,
                               std::function<void(const std::string&)> read_again)
{
    on_waiting_ = std::move(waiting);
    on_read_again_ = std::move(read_again);
}

ClockVerdict ClockGuard::verdict() const
{
    const qint64 oldest = clock_.monotonic_ms() - settings_.window_h * kMsPerHour;
    std::vector<qint64> diffs;
    diffs.reserve(readings_.size());
    for (const auto& [meter, reading] : readings_) {
        (void)meter;
        if (reading.at_ms >= oldest)
            diffs.push_back(reading.diff_ms);
    }
    return judge_controller_clock(std::move(diffs), settings_.rules);
}

void ClockGuard::forget_old_readings()
{
    const qint64 oldest = clock_.monotonic_ms() - settings_.window_h * kMsPerHour;
    for (auto it = readings_.begin(); it != readings_.end();)
        it = it->second.at_ms < oldest ? readings_.erase(it) : std::next(it);
}

ClockGuard::Decision ClockGuard::judge_reading(const std::string& meter_id, qint64 diff_ms, qint64 tolerance_ms)
{
    forget_old_readings();
    readings_[meter_id] = Reading{diff_ms, clock_.monotonic_ms()};
    if (std::llabs(diff_ms) <= tolerance_ms) {
        waiting_.erase(meter_id);
        if (!waiting_.empty() && verdict().state == ControllerClock::Trusted)
            release_waiting(meter_id);
        return Decision::Correct;
    }
    if (settings_.require_sync) {
        const ClockSync sync = sync_ ? sync_() : ClockSync::Unknown;
        if (sync != ClockSync::Synchronised) {
            waiting_.erase(meter_id);
            withhold(QStringLiteral("unsynchronised"),
                     std::string("Controller clock is not synchronised (kernel time status: ") + clock_sync_name(sync)
                         + "); no meter clock is changed",
                     1);
            return Decision::Withhold;
        }
    }
    const ClockVerdict v = verdict();
    if (v.state == ControllerClock::LooksWrong) {
        waiting_.erase(meter_id);
        withhold(QStringLiteral("controller_clock"),
                 "Controller clock looks wrong: " + std::to_string(v.agreeing) + " of " + std::to_string(v.meters)
                     + " meters are " + seconds_text(v.typical_ms) + (v.typical_ms > 0 ? " ahead of" : " behind")
                     + " it; no meter clock is changed",
                 1);
        return Decision::Withhold;
    }
    emit controller_clock_doubted(false);
    if (std::llabs(diff_ms) >= settings_.rules.suspect_ms && v.state == ControllerClock::TooFewMeters) {
        if (waiting_.insert(meter_id).second && on_waiting_)
            on_waiting_(meter_id);
        CLOG(INFO, "default") << "Clock of meter " + meter_id + " is " + seconds_text(diff_ms) + " off; it is corrected once "
                                     + std::to_string(settings_.rules.min_meters)
                                     + " meters were read to compare the controller's clock with ("
                                     + std::to_string(v.meters) + " so far)";
        return Decision::Wait;
    }
    waiting_.erase(meter_id);
    if (v.state == ControllerClock::Trusted)
        release_waiting(meter_id);
    // Corrected now: it counts as agreeing with the controller until it is read again.
    readings_[meter_id].diff_ms = 0;
    return Decision::Correct;
}

void ClockGuard::withhold(const QString& reason, const std::string& warning, int meters)
{
    // Waiting corrections are as wrong now as the one just refused.
    meters += static_cast<int>(waiting_.size());
    waiting_.clear();
    withheld_[reason] += meters;
    for (int i = 0; i < meters; ++i)
        emit correction_withheld(reason);
    emit controller_clock_doubted(true);
    // The latest reason of the round, with the most meters counted, is the one told.
    round_warning_ = warning;
}

void ClockGuard::release_waiting(const std::string& except)
{
    std::vector<std::string> again;
    for (const std::string& meter : waiting_) {
        if (meter != except)
            again.push_back(meter);
    }
    waiting_.clear();
    if (again.empty())
        return;
    const ClockVerdict v = verdict();
    CLOG(INFO, "default") << "Controller clock agrees with" << v.meters - v.agreeing << "of" << v.meters
                          << "meters read; reading the clocks of" << again.size() << "waiting meters again";
    for (const std::string& meter : again) {
        if (on_read_again_)
            on_read_again_(meter);
    }
}

void ClockGuard::round_finished()
{
    if (!waiting_.empty()) {
        const ClockVerdict v = verdict();
        if (v.state == ControllerClock::Trusted) {
            release_waiting(std::string());
        } else {
            std::string names;
            for (const std::string& meter : waiting_)
                names += (names.empty() ? "" : ", ") + meter;
            withhold(QStringLiteral("too_few_meters"),
                     "Clock of " + std::to_string(waiting_.size()) + " meters not corrected: " + std::to_string(v.meters)
                         + " meters were read in the last " + std::to_string(settings_.window_h) + " h, "
                         + std::to_string(settings_.rules.min_meters)
                         + " are needed to tell whether the controller's clock is right (meters " + names + ")",
                     0);
        }
    }
    if (round_warning_.empty())
        return;
    CLOG(WARNING, "default") << round_warning_;
    last_warning_ = QString::fromStdString(round_warning_);
    last_warning_at_ = clock_.now();
    round_warning_.clear();
}

void ClockGuard::controller_clock_stepped(qint64 seconds)
{
    if (!readings_.empty())
        CLOG(INFO, "default") << "Clock readings of" << readings_.size()
                              << "meters are dropped: they were taken before the controller's clock stepped by"
                              << seconds << "s";
    // A meter waiting for a verdict still waits: it is read again once there is one.
    readings_.clear();
}

QJsonObject ClockGuard::status() const
{
    const ClockVerdict v = verdict();
    const ClockSync sync = sync_ ? sync_() : ClockSync::Unknown;
    const bool allowed = (!settings_.require_sync || sync == ClockSync::Synchronised)
                         && v.state != ControllerClock::LooksWrong;
    QJsonObject withheld;
    for (const auto& [reason, count] : withheld_)
        withheld.insert(reason, count);
    return QJsonObject{{QStringLiteral("corrections_allowed"), allowed},
                       {QStringLiteral("require_sync"), settings_.require_sync},
                       {QStringLiteral("sync"), QString::fromLatin1(clock_sync_name(sync))},
                       {QStringLiteral("verdict"), QString::fromLatin1(controller_clock_name(v.state))},
                       {QStringLiteral("meters_read"), v.meters},
                       {QStringLiteral("agreeing"), v.agreeing},
                       {QStringLiteral("typical_difference_s"), v.typical_ms / 1000},
                       {QStringLiteral("waiting"), static_cast<int>(waiting_.size())},
                       {QStringLiteral("window_h"), settings_.window_h},
                       {QStringLiteral("min_meters"), settings_.rules.min_meters},
                       {QStringLiteral("suspect_s"), settings_.rules.suspect_ms / 1000},
                       {QStringLiteral("spread_s"), settings_.rules.spread_ms / 1000},
                       {QStringLiteral("withheld"), withheld},
                       {QStringLiteral("last_warning"), last_warning_},
                       {QStringLiteral("last_warning_at"),
                        last_warning_at_.isValid() ? last_warning_at_.toString(Qt::ISODate) : QString()}};
}
