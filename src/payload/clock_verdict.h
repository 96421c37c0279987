#pragma once
// Is the controller's clock, or a meter's, the one that is wrong? The meters of a fleet keep time
// on their own; when most of those read lately are off from the controller in the same direction
// by about the same amount, the controller is off, and setting them would copy its error into
// every meter.
#include <QtGlobal>

#include <vector>

struct VerdictRules {
    int min_meters = 3;         // fewer readings give no verdict; 0: never compare, always trust
    qint64 suspect_ms = 900000; // a meter at least this far off counts against the controller
    qint64 spread_ms = 60000;   // "about the same amount": within this of the group's middle
};

enum class ControllerClock { TooFewMeters, Trusted, LooksWrong };

struct ClockVerdict {
    ControllerClock state = ControllerClock::TooFewMeters;
    int meters = 0;        // readings judged
    int agreeing = 0;      // the largest group off in one direction by about the same amount
    qint64 typical_ms = 0; // that group's middle difference, positive when the meters are ahead
};

// `diffs_ms`: meter minus controller, one per meter.
ClockVerdict judge_controller_clock(std::vector<qint64> diffs_ms, const VerdictRules& rules);

// "trusted", "looks_wrong", "too_few_meters".
const char* controller_clock_name(ControllerClock state);
