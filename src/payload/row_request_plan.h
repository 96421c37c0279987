#pragma once
// Which rows of a profile or event log to fetch once its entries_in_use count is known. The one
// place that decides it: the read positions only change the choice, the payload writers follow it.
#include "read_position.h"
#include "task_records.h"

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string_view>

enum class RowRequestDecision {
    EmptyTable,   // the table holds no entries
    LastEntries,  // a load profile: its last two entries
    NewEntries,   // an event log that grew: every entry from the last one seen on
    NothingNew,   // an event log seen for the first time, unchanged, or cleared by the meter
    CatchUp,      // more new entries than one poll reads: the next ones from the last delivered on
    Capacity,     // the count stopped growing: read profile_entries to tell a full table from a quiet one
    NewerThan,    // a full table that wraps: every row captured since the last delivered one
    LatestEntry,  // a full table whose last delivered capture time is unknown: its newest entry
    SinceFirstDue, // a table met late: a load profile's rows from its last two at the first due time on,
                   // an event log's records captured since that time
};

struct RowRequestPlan {
    RowRequestDecision decision = RowRequestDecision::EmptyTable;
    Entry_Descriptor entries;  // meaningful for LastEntries, NewEntries, CatchUp, LatestEntry
    Range_Descriptor range;    // meaningful for NewerThan and SinceFirstDue
    // With read positions: what to store for the table right now, before any row is delivered.
    ReadPosition position;
};

// Without read positions. `previous_count` is the count stored at the previous poll, -1 when there
// is none.
RowRequestPlan plan_row_request(std::string_view table, int64_t previous_count, uint64_t current_count);

// The first read of a table, with when its first poll was due: a read that comes late (held back,
// skipped, failed and tried again) still starts from the rows the poll at that time would have
// read, and an event log met late sends the records written since then. Times are the controller's wall-clock fields, held as UTC as the capture times are.
struct FirstDue {
    QDateTime due;
    QDateTime now;
    // No row captured more than this before `now` (and two periods) is asked for.
    int max_back_h = 48;
};

// With read positions. `position` is the one stored before this poll (absent at first contact);
// `max_rows` bounds a catch-up read (at least 1); `first_due` is used at first contact only.
RowRequestPlan plan_row_request(std::string_view table, const std::optional<ReadPosition>& position,
                                uint64_t current_count, uint32_t max_rows,
                                const std::optional<FirstDue>& first_due = std::nullopt);

// The capture time from which a load profile met for the first time is read when its first poll
// was due at `due`: two of its periods before (an hour profile due at 00:05 starts at 22:05, so
// with the rows of 23:00 and 00:00). Invalid for any other table.
QDateTime first_read_since(std::string_view table, const QDateTime& due);
// Whether a row of `table` may have been captured after `from` up to `to`: a period boundary
// (hour, day, month) lies between them.
bool profile_period_passed(std::string_view table, const QDateTime& from, const QDateTime& to);

// Where a table's read position starts at first contact: the rows before it count as delivered,
// as no poll would ever have sent them.
uint32_t first_contact_last_entry(std::string_view table, uint64_t current_count);
