#include "logger.h"

#include <easylogging++.h>

#include <cstdio>
#include <string>

namespace {
// easylogging++ truncates a full log file; keep one previous file instead, so a restart
// after a burst of errors still leaves the lines that led to it.
void keep_previous_log_file(const char* filename, std::size_t)
{
    const std::string previous = std::string(filename) + ".1";
    std::rename(filename, previous.c_str());
}
} // namespace

void configure_logger()
{
    el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
    el::Loggers::addFlag(el::LoggingFlag::ColoredTerminalOutput);
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    el::Helpers::installPreRollOutCallback(keep_previous_log_file);
    el::Loggers::configureFromGlobal("easylog.conf");
}
