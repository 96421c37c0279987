#include "clock_verdict.h"

#include <algorithm>
#include <cstdlib>

namespace {
struct Group {
    int count = 0;
    qint64 middle_ms = 0;
};

// The most values that fit in one band of twice the spread; `sorted` ascending.
Group densest_band(const std::vector<qint64>& sorted, qint64 spread_ms)
{
    Group best;
    std::size_t first = 0;
    for (std::size_t last = 0; last < sorted.size(); ++last) {
        while (sorted[last] - sorted[first] > 2 * spread_ms)
            ++first;
        const int count = static_cast<int>(last - first + 1);
        if (count > best.count) {
            best.count = count;
            best.middle_ms = sorted[first + (last - first) / 2];
        }
    }
    return best;
}
} // namespace

ClockVerdict judge_controller_clock(std::vector<qint64> diffs_ms, const VerdictRules& rules)
{
    ClockVerdict verdict;
    verdict.meters = static_cast<int>(diffs_ms.size());
    if (rules.min_meters <= 0) {
        verdict.state = ControllerClock::Trusted;
        return verdict;
    }
    std::vector<qint64> ahead;
    std::vector<qint64> behind;
    for (const qint64 d : diffs_ms) {
        if (d >= rules.suspect_ms)
            ahead.push_back(d);
        else if (d <= -rules.suspect_ms)
            behind.push_back(d);
    }
    std::sort(ahead.begin(), ahead.end());
    std::sort(behind.begin(), behind.end());
    const Group up = densest_band(ahead, rules.spread_ms);
    const Group down = densest_band(behind, rules.spread_ms);
    const Group& group = up.count >= down.count ? up : down;
    verdict.agreeing = group.count;
    verdict.typical_ms = group.middle_ms;
    if (verdict.meters < rules.min_meters)
        verdict.state = ControllerClock::TooFewMeters;
    else if (2 * group.count > verdict.meters)
        verdict.state = ControllerClock::LooksWrong;
    else
        verdict.state = ControllerClock::Trusted;
    return verdict;
}

const char* controller_clock_name(ControllerClock state)
{
    switch (state) {
    case ControllerClock::Trusted: return "trusted";
    case ControllerClock::LooksWrong: return "looks_wrong";
    case ControllerClock::TooFewMeters: break;
    }
    return "too_few_meters";
}
