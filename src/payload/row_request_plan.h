#pragma once
// Which rows of a profile or event log to fetch once its entries_in_use count is known. The one
// place that decides it, so that read positions kept elsewhere can change the choice later
// without touching the payload writers.
#include "task_records.h"

#include <cstdint>
#include <string_view>

enum class RowRequestDecision {
    EmptyTable,   // the table holds no entries
    LastEntries,  // a load profile: its last two entries
    NewEntries,   // an event log that grew: every entry from the last one seen on
    NothingNew,   // an event log seen for the first time, unchanged, or cleared by the meter
};

struct RowRequestPlan {
    RowRequestDecision decision = RowRequestDecision::EmptyTable;
    Entry_Descriptor entries; // meaningful for LastEntries and NewEntries
};

// `previous_count` is the count stored at the previous poll, -1 when there is none.
RowRequestPlan plan_row_request(std::string_view table, int64_t previous_count, uint64_t current_count);
