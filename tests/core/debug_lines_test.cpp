#include "debug_lines.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct RulesCase {
    const char* name;
    const char* environment_rules; // QT_LOGGING_RULES; nullptr: not set
    bool read_positions_on;
    bool other_lines_on;
};

// What the service's rules leave on, as an exit code: 1 for the read-position lines, 2 for the
// others. Qt reads QT_LOGGING_RULES once per process, so each case runs in a process of its own.
[[noreturn]] void exit_with_lines_on(const char* environment_rules)
{
    if (environment_rules)
        qputenv("QT_LOGGING_RULES", environment_rules);
    else
        qunsetenv("QT_LOGGING_RULES");
    int argc = 1;
    char name[] = "debug_lines_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    switch_off_debug_lines();
    std::exit((read_position_lines().isDebugEnabled() ? 1 : 0) + (debug_lines_on() ? 2 : 0));
}

// The service switches every debug line off; QT_LOGGING_RULES from outside switches on all of them,
// or only the read-position lines (which a long run can afford, unlike every frame's hex).
TEST(DebugLinesTest, read_position_lines_switch_on_alone_or_with_all)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RulesCase cases[] = {
        {"service default", nullptr, false, false},
        {"read positions alone", "read_positions.debug=true", true, false},
        {"everything", "*.debug=true", true, true},
    };
    for (const RulesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int lines_on = (c.read_positions_on ? 1 : 0) + (c.other_lines_on ? 2 : 0);
        EXPECT_EXIT(exit_with_lines_on(c.environment_rules), testing::ExitedWithCode(lines_on), "");
    }
}

TEST(DebugLinesTest, read_position_category_has_the_name_operators_switch)
{
    EXPECT_STREQ(read_position_lines().categoryName(), "read_positions");
}

} // namespace
