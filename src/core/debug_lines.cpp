#include "debug_lines.h"

Q_LOGGING_CATEGORY(read_position_category, "read_positions")

const QLoggingCategory& read_position_lines()
{
    return read_position_category();
}

void switch_off_debug_lines()
{
    // Rules set here rank below QT_LOGGING_RULES, so a session can switch lines on from outside.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}
