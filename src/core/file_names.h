#pragma once
// Checks on file names taken from settings.
#include <QString>

// True for a bare file name that stays in the working directory: no directory part, not "." or "..".
bool is_plain_file_name(const QString& name);
