// Which clock is wrong, the controller's or a meter's: one row per fleet of differences.
#include "clock_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
constexpr qint64 kSecond = 1000;
constexpr qint64 kDay = 86400 * kSecond;
constexpr qint64 kThreeDays = 3 * kDay;
} // namespace

TEST(ClockVerdict, counts_directions_spreads_and_too_few_meters)
{
    struct Case {
        std::string name;
        std::vector<qint64> diffs_ms; // meter minus controller
        ControllerClock state;
        int agreeing;
        qint64 typical_ms;
    };
    const VerdictRules rules; // 3 meters, 900 s, 60 s
    const Case cases[] = {
        {"no meter read", {}, ControllerClock::TooFewMeters, 0, 0},
        {"two far ahead are too few", {kThreeDays, kThreeDays}, ControllerClock::TooFewMeters, 2, kThreeDays},
        {"five agree three days ahead",
         {kThreeDays, kThreeDays + 2 * kSecond, kThreeDays - kSecond, kThreeDays + 10 * kSecond, kThreeDays},
         ControllerClock::LooksWrong, 5, kThreeDays},
        {"five agree three days behind", {-kThreeDays, -kThreeDays, -kThreeDays, -kThreeDays, -kThreeDays - kSecond},
         ControllerClock::LooksWrong, 5, -kThreeDays},
        {"two of three agree far ahead", {kThreeDays, kThreeDays, 0}, ControllerClock::LooksWrong, 2, kThreeDays},
        {"one far among five in time", {kThreeDays, 0, kSecond, -2 * kSecond, 0, 3 * kSecond},
         ControllerClock::Trusted, 1, kThreeDays},
        {"one far among two in time", {kThreeDays, 0, 0}, ControllerClock::Trusted, 1, kThreeDays},
        {"half is not most", {kDay, kDay, 0, 0}, ControllerClock::Trusted, 2, kDay},
        {"far off in opposite directions", {kThreeDays, kThreeDays, -kThreeDays, -kThreeDays, 0},
         ControllerClock::Trusted, 2, kThreeDays},
        {"far ahead by amounts that differ", {kDay, 2 * kDay, kThreeDays, 20 * kDay, 0},
         ControllerClock::Trusted, 1, kDay},
        {"spread of two minutes is about the same", {kDay, kDay + 60 * kSecond, kDay + 120 * kSecond},
         ControllerClock::LooksWrong, 3, kDay + 60 * kSecond},
        {"two and a half minutes apart is not", {kDay, kDay + 150 * kSecond, kDay + 300 * kSecond},
         ControllerClock::Trusted, 1, kDay},
        {"all a minute ahead stay below the threshold", {60 * kSecond, 60 * kSecond, 61 * kSecond, 59 * kSecond},
         ControllerClock::Trusted, 0, 0},
        {"the threshold itself counts", {900 * kSecond, 900 * kSecond, 900 * kSecond}, ControllerClock::LooksWrong, 3,
         900 * kSecond},
        {"just below the threshold does not", {899 * kSecond, 899 * kSecond, 899 * kSecond}, ControllerClock::Trusted,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockVerdict v = judge_controller_clock(c.diffs_ms, rules);
        EXPECT_EQ(controller_clock_name(v.state), std::string(controller_clock_name(c.state)));
        EXPECT_EQ(v.meters, static_cast<int>(c.diffs_ms.size()));
        EXPECT_EQ(v.agreeing, c.agreeing);
        EXPECT_EQ(v.typical_ms, c.typical_ms);
    }
}

TEST(ClockVerdict, rules_move_the_bounds)
{
    VerdictRules rules;
    rules.min_meters = 5;
    EXPECT_EQ(judge_controller_clock({kDay, kDay, kDay, kDay}, rules).state, ControllerClock::TooFewMeters);
    rules.min_meters = 3;
    rules.suspect_ms = 30 * kSecond;
    EXPECT_EQ(judge_controller_clock({60 * kSecond, 61 * kSecond, 59 * kSecond}, rules).state,
              ControllerClock::LooksWrong);
    rules.spread_ms = 150 * kSecond;
    EXPECT_EQ(judge_controller_clock({kDay, kDay + 150 * kSecond, kDay + 300 * kSecond}, rules).state,
              ControllerClock::LooksWrong);
    // No comparison at all: even a whole fleet far off leaves the controller trusted.
    rules.min_meters = 0;
    EXPECT_EQ(judge_controller_clock({kDay, kDay, kDay}, rules).state, ControllerClock::Trusted);
    EXPECT_EQ(judge_controller_clock({}, rules).state, ControllerClock::Trusted);
}
