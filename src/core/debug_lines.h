#pragma once
// Debug lines go to Qt's default logging category, which the service switches off unless
// QT_LOGGING_RULES switches it on. qCDebug(debug_lines) tests that switch before anything of the
// line is formatted, so a line that is off costs one flag test, not a string built and dropped.
#include <QDebug>
#include <QLoggingCategory>

inline const QLoggingCategory& debug_lines()
{
    return *QLoggingCategory::defaultCategory();
}

inline bool debug_lines_on()
{
    return debug_lines().isDebugEnabled();
}

// Lines about read positions (which rows a poll asks for, an event log counted at first contact, a
// table caught up) have a category of their own, "read_positions": a few lines a table and poll,
// which QT_LOGGING_RULES="read_positions.debug=true" switches on without every frame's hex.
const QLoggingCategory& read_position_lines();

// Every debug line off, as in service; QT_LOGGING_RULES in the environment still wins.
void switch_off_debug_lines();
