#pragma once
// Group "clock" of settings.ini: when the controller's own clock is trusted enough to correct
// meter clocks with it.
#include "clock_verdict.h"

#include <QString>

struct ClockGuardSettings {
    // No meter clock is changed while the kernel says the host clock is not synchronised.
    bool require_sync = true;
    // Clock readings older than this are not compared: a little over the daily clock check.
    int window_h = 26;
    VerdictRules rules;

    // Missing keys keep their defaults; unusable values are logged and replaced by the default.
    static ClockGuardSettings read(const QString& ini_path = QStringLiteral("settings.ini"));
};
