#pragma once
// What the code under test logged, for assertions: lines of the "default" logger as
// "WARNING: text", "INFO: text" or "OTHER: text" (trailing spaces trimmed) and Qt debug lines as
// "DEBUG: text", in the order they were written.
#include <string>
#include <vector>

std::vector<std::string>& captured_log_lines();

// Installs the capture (once per process; later calls change nothing). `quiet` also turns off the
// console and file output of every logger.
void install_log_line_capture(bool quiet = false);
