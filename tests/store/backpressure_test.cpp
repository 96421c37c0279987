// The gate that holds back reads while the outbox is full: one line when it starts, one when it ends.
#include "backpressure.h"

#include "log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
int lines_starting(const std::string& prefix)
{
    const auto& lines = captured_log_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}
} // namespace

TEST(Backpressure, holds_at_either_cap_and_resumes_below_both_with_one_line_each)
{
    install_log_line_capture(true);
    struct Step {
        int64_t messages;
        int64_t bytes;
        bool holding;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"message cap", {{99, 10, false}, {100, 10, true}, {150, 10, true}, {95, 10, true}, {89, 10, false}}},
        {"byte cap", {{1, 999, false}, {1, 1000, true}, {1, 900, true}, {1, 899, false}, {1, 950, false}}},
        {"both needed to resume", {{100, 1000, true}, {10, 950, true}, {10, 10, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captured_log_lines().clear();
        Backpressure gate(100, 1000);
        for (const Step& s : c.steps) {
            gate.update(s.messages, s.bytes);
            EXPECT_EQ(gate.holding(), s.holding) << s.messages << " messages, " << s.bytes << " bytes";
        }
        EXPECT_EQ(lines_starting("WARNING: Outbox full:"), 1);
        EXPECT_EQ(lines_starting("INFO: Outbox has room again:"), 1);
        EXPECT_FALSE(gate.status().value("holding").toBool());
        EXPECT_EQ(gate.status().value("hold_periods").toInt(), 1);
    }
}

TEST(Backpressure, status_tells_the_depth_the_caps_and_the_reads_held_back)
{
    Backpressure gate(2000, 1 << 20);
    gate.update(2500, 1000);
    gate.count_held_read("42");
    gate.count_held_read("42");
    const QJsonObject s = gate.status();
    EXPECT_EQ(s.value("messages").toInt(), 2500);
    EXPECT_EQ(s.value("bytes").toInt(), 1000);
    EXPECT_EQ(s.value("max_messages").toInt(), 2000);
    EXPECT_EQ(s.value("max_bytes").toInt(), 1 << 20);
    EXPECT_TRUE(s.value("holding").toBool());
    EXPECT_EQ(s.value("held_reads").toInt(), 2);
    EXPECT_TRUE(s.contains("holding_since"));
}
