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
