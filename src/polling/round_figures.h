#pragma once
// What one polling round did: from the first due task while idle to the last meter served.
#include <QDateTime>

#include <cstdint>

struct RoundFigures {
    uint64_t meters_done = 0;      // done
    uint64_t meters_failed = 0;    // partially completed, access denied and the like
    uint64_t meters_no_answer = 0; // no answer (silent meters, refused connections, guard time)
    double seconds = 0;            // wall time of the round on the monotonic clock
    QDateTime finished_at;         // invalid until a round has finished
};

// A snapshot of the polling engine for the service status command.
struct PollingStatus {
    RoundFigures last_round;
    bool round_running = false;
    uint64_t sessions_busy = 0;
    uint64_t max_sessions = 0;
    uint64_t meters_waiting = 0;
    uint64_t lines = 0;
    uint64_t overrun_skipped = 0; // meters not queued again since start: still waiting for the same task
};
