#pragma once
// Group "retries" of settings.ini: how often, and after which pauses, a meter task that ended
// no_answer or partially completed is polled again before it is due once more. One list of pauses
// for each kind of task (see RetrySettings::Kind); an empty list or "0" switches retries off.
#include <QString>

#include <vector>

struct RetrySettings {
    // Tasks due every few hours or more often (the hour profile, the event logs), the other daily
    // tasks (the day profile, the clock check) and tasks on calendar dates (the month profile).
    enum class Kind { Hourly, Daily, Monthly };

    // Minutes to wait after the first try, the first retry, ... of a task that failed: one retry
    // for each value.
    std::vector<int> hourly_pauses_min{5, 15, 30};
    std::vector<int> daily_pauses_min{30, 120, 360};
    std::vector<int> monthly_pauses_min{60, 360, 1440};

    static constexpr int max_pause_min = 31 * 24 * 60;
    static constexpr int max_retries = 20;

    const std::vector<int>& pauses_for(Kind kind) const;

    // "5,15,30" -> {5, 15, 30}; "" or "0" -> no retries. False with a reason for anything else (a
    // value that is not a whole number of minutes 1..max_pause_min, more than max_retries values).
    static bool parse_pauses(const QString& text, std::vector<int>& pauses, QString& error);
    // Missing keys keep their defaults; unusable values are logged and replaced by the default.
    static RetrySettings read(const QString& ini_path = QStringLiteral("settings.ini"));
};
