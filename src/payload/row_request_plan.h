#pragma once
// Which rows of a profile or event log to fetch once its entries_in_use count is known. The one
// place that decides it: the read positions only change the choice, the payload writers follow it.
#include "read_position.h"
#include "task_records.h"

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
};

struct RowRequestPlan {
    RowRequestDecision decision = RowRequestDecision::EmptyTable;
    Entry_Descriptor entries;  // meaningful for LastEntries, NewEntries, CatchUp, LatestEntry
    Range_Descriptor range;    // meaningful for NewerThan
    // With read positions: what to store for the table right now, before any row is delivered.
    ReadPosition position;
};

// Without read positions. `previous_count` is the count stored at the previous poll, -1 when there
// is none.
RowRequestPlan plan_row_request(std::string_view table, int64_t previous_count, uint64_t current_count);

// With read positions. `position` is the one stored before this poll (absent at first contact);
// `max_rows` bounds a catch-up read (at least 1).
RowRequestPlan plan_row_request(std::string_view table, const std::optional<ReadPosition>& position,
                                uint64_t current_count, uint32_t max_rows);

// Where a table's read position starts at first contact: the rows before it count as delivered,
// as no poll would ever have sent them.
uint32_t first_contact_last_entry(std::string_view table, uint64_t current_count);
