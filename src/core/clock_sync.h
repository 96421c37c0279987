#pragma once
// Whether the operating system keeps the host clock synchronised to a time source, as the kernel's
// time status reports it (adjtimex). A controller that booted without its battery-backed clock
// runs on a made-up time until synchronisation, and says so here.
#include <functional>

enum class ClockSync { Synchronised, Unsynchronised, Unknown };

// The kernel's view now.
ClockSync kernel_clock_sync();

// Text for log lines and status replies: "synchronised", "unsynchronised", "unknown".
const char* clock_sync_name(ClockSync sync);

// How the clock guard learns the state; tests give their own.
using ClockSyncQuery = std::function<ClockSync()>;
