#include "row_request_plan.h"

#include "varnok5_tables.h"

#include <algorithm>

namespace {
// Entries count from 1 in a selective read; entry 0 does not exist and a meter may refuse it.
constexpr uint32_t kFirstEntry = 1;

Entry_Descriptor entries_from(uint32_t from_entry, uint32_t count)
{
    Entry_Descriptor entries;
    entries.from_entry = from_entry;
    entries.to_entry = count;
    entries.from_selected_value = 1;
    entries.to_selected_value = 0;
    return entries;
}
} // namespace

RowRequestPlan plan_row_request(std::string_view table, int64_t previous_count, uint64_t current_count)
{
    RowRequestPlan plan;
    if (current_count == 0) {
        plan.decision = RowRequestDecision::EmptyTable;
        return plan;
    }
    if (event_log_number(table) < 0) {
        plan.decision = RowRequestDecision::LastEntries;
        // The last two entries; a table with a single entry has only that one to give.
        const auto count = static_cast<uint32_t>(current_count);
        plan.entries = count >= 2 ? entries_from(count - 1, 2) : entries_from(kFirstEntry, 1);
        return plan;
    }
    if (previous_count >= 0 && static_cast<uint64_t>(previous_count) < current_count) {
        plan.decision = RowRequestDecision::NewEntries;
        // The entry seen last time is read again; up to the last entry of the log.
        plan.entries = entries_from(std::max(static_cast<uint32_t>(previous_count), kFirstEntry), 0);
        return plan;
    }
    plan.decision = RowRequestDecision::NothingNew;
    return plan;
}
