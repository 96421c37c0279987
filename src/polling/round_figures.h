#pragma once
// What one polling round did: from the first due task while idle to the last meter served.
#include <QDateTime>

#include <cstdint>

struct RoundFigures {
    uint64_t meters_done = 0;      // done
    uint64_t meters_failed = 0;    // partially completed, access denied and the like
    uint64_t meters_no_answer = 0; // no answer (silent meters, refused connections, guard time)
    uint64_t retries = 0;          // of the meters above, those polled again after failing earlier
    uint64_t retries_done = 0;     // of those, the ones now done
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
    uint64_t retries_waiting = 0; // failed meter tasks waiting for their pause to end (or a free line)
    uint64_t retries_run = 0;     // since start: retries that ran
    uint64_t retries_done = 0;    // since start: retries that ended done
};
