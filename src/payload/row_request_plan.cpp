#include "row_request_plan.h"

#include "varnok5_tables.h"

#include <algorithm>
#include <cstdint>

namespace {
// Entries count from 1 in a selective read; entry 0 does not exist and a meter may refuse it.
constexpr uint32_t kFirstEntry = 1;
// A load profile is read as its last two entries at every poll.
constexpr uint32_t kProfileRows = 2;
constexpr uint8_t kDateTimeType = 25;

Entry_Descriptor entries_from(uint32_t from_entry, uint32_t count)
{
    Entry_Descriptor entries;
    entries.from_entry = from_entry;
    entries.to_entry = count;
    entries.from_selected_value = 1;
    entries.to_selected_value = 0;
    return entries;
}

Entry_Descriptor last_two(uint32_t count)
{
    // A table with a single entry has only that one to give.
    return count >= kProfileRows ? entries_from(count - 1, kProfileRows) : entries_from(kFirstEntry, 1);
}

// Rows by capture time from `since` on, to an end far beyond any meter's clock. The start is
// inclusive, so the last row delivered comes again, as an event log's last entry does by number.
Range_Descriptor captured_since(const QDateTime& since)
{
    Range_Descriptor range;
    range.from_value = TypedValue{kDateTimeType, QVariant(since)};
    range.to_value = TypedValue{kDateTimeType, QVariant(QDateTime(QDate(2099, 12, 31), QTime(23, 59, 59), Qt::UTC))};
    Capture_Object_Definition clock;
    clock.class_id = 8;
    clock.obis = "0.0.1.0.0.255";
    clock.attribute_index = 2;
    range.capture_object_definitions.push_back(clock);
    return range;
}

RowRequestPlan make(RowRequestDecision decision, const Entry_Descriptor& entries = {})
{
    RowRequestPlan plan;
    plan.decision = decision;
    plan.entries = entries;
    return plan;
}
} // namespace

RowRequestPlan plan_row_request(std::string_view table, int64_t previous_count, uint64_t current_count)
{
    if (current_count == 0)
        return make(RowRequestDecision::EmptyTable);
    if (event_log_number(table) < 0)
        return make(RowRequestDecision::LastEntries, last_two(static_cast<uint32_t>(current_count)));
    if (previous_count >= 0 && static_cast<uint64_t>(previous_count) < current_count) {
        // The entry seen last time is read again; up to the last entry of the log.
        return make(RowRequestDecision::NewEntries,
                    entries_from(std::max(static_cast<uint32_t>(previous_count), kFirstEntry), 0));
    }
    return make(RowRequestDecision::NothingNew);
}

uint32_t first_contact_last_entry(std::string_view table, uint64_t current_count)
{
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(current_count, UINT32_MAX));
    if (event_log_number(table) >= 0)
        return count; // a log's old records are never sent, only those written from now on
    return count > kProfileRows ? count - kProfileRows : 0;
}

namespace {
RowRequestPlan plan_by_position(std::string_view table, const ReadPosition& p, uint32_t count, uint32_t max_rows)
{
    const bool grew = count > p.entries_in_use;
    // A full table drops its oldest entry for every new one, so entry numbers no longer name rows:
    // only the capture time tells which rows are new.
    if (p.capacity > 0 && count >= p.capacity) {
        if (p.last_capture_time.isValid()) {
            RowRequestPlan plan = make(RowRequestDecision::NewerThan);
            plan.range = captured_since(p.last_capture_time);
            return plan;
        }
        // Without a time to start from, the newest entry gives one; rows by number are still the
        // better guess when some are known to be new.
        if (p.last_entry >= count || p.last_entry == 0 || !grew)
            return make(RowRequestDecision::LatestEntry, entries_from(count, 1));
    }
    // Fewer entries than delivered: the meter cleared the table, and every entry in it is new.
    if (count < p.entries_in_use || p.last_entry > count)
        return make(RowRequestDecision::CatchUp, entries_from(kFirstEntry, std::min(count, max_rows)));
    // A count that stopped growing may be a full table; it is asked once and then known.
    if (!grew && p.capacity < 0)
        return make(RowRequestDecision::Capacity);
    if (p.last_entry >= count)
        return make(RowRequestDecision::NothingNew);

    const uint32_t from = std::max(p.last_entry, kFirstEntry);
    const uint32_t available = count - from + 1;
    if (event_log_number(table) < 0) {
        // The usual poll: no more than the last two entries are new.
        if (count - p.last_entry <= kProfileRows)
            return make(RowRequestDecision::LastEntries, last_two(count));
    } else if (available <= max_rows) {
        return make(RowRequestDecision::NewEntries, entries_from(from, 0));
    }
    return make(RowRequestDecision::CatchUp, entries_from(from, std::min(available, max_rows)));
}
} // namespace

QDateTime first_read_since(std::string_view table, const QDateTime& due)
{
    if (!due.isValid())
        return {};
    if (table == OBIS_STR_PROFILE_HOUR)
        return due.addSecs(-2 * 3600);
    if (table == OBIS_STR_PROFILE_DAY)
        return due.addDays(-2);
    if (table == OBIS_STR_PROFILE_MONTH)
        return due.addMonths(-2);
    return {};
}

bool profile_period_passed(std::string_view table, const QDateTime& from, const QDateTime& to)
{
    if (!from.isValid() || !to.isValid() || to <= from)
        return false;
    const QDate a = from.date();
    const QDate b = to.date();
    if (table == OBIS_STR_PROFILE_HOUR)
        return a != b || from.time().hour() != to.time().hour();
    if (table == OBIS_STR_PROFILE_DAY)
        return a != b;
    if (table == OBIS_STR_PROFILE_MONTH)
        return a.year() != b.year() || a.month() != b.month();
    return false;
}

namespace {
// The range a late first read of a load profile asks for; none when the read is not late (no row
// can have been captured since the due time) or the table is no load profile.
std::optional<Range_Descriptor> late_first_read(std::string_view table, const FirstDue& first)
{
    if (!first.due.isValid() || !first.now.isValid())
        return std::nullopt;
    QDateTime due = first.due;
    const QDateTime earliest = first.now.addSecs(-3600LL * std::max(first.max_back_h, 1));
    if (due < earliest)
        due = earliest;
    if (!profile_period_passed(table, due, first.now))
        return std::nullopt;
    const QDateTime since = first_read_since(table, due);
    if (!since.isValid())
        return std::nullopt;
    return captured_since(since);
}

// An event log met late: the records written since its first poll was due, which a contact on
// time would have sent from its next poll on. A contact within kEventContactGraceSec of the due
// time counts the log as a contact on time does.
constexpr qint64 kEventContactGraceSec = 5 * 60;

std::optional<Range_Descriptor> late_first_contact(const FirstDue& first)
{
    if (!first.due.isValid() || !first.now.isValid() || first.due.secsTo(first.now) < kEventContactGraceSec)
        return std::nullopt;
    const QDateTime earliest = first.now.addSecs(-3600LL * std::max(first.max_back_h, 1));
    return captured_since(std::max(first.due, earliest));
}
} // namespace

RowRequestPlan plan_row_request(std::string_view table, const std::optional<ReadPosition>& position,
                                uint64_t current_count, uint32_t max_rows, const std::optional<FirstDue>& first_due)
{
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(current_count, UINT32_MAX));
    RowRequestPlan plan;
    if (!position) {
        plan = plan_row_request(table, -1, current_count);
        // Until the rows of a late first read are in, the rows before the last two count as
        // delivered, as for a first read on time.
        plan.position.last_entry = first_contact_last_entry(table, count);
        std::optional<Range_Descriptor> range;
        if (plan.decision == RowRequestDecision::LastEntries && first_due)
            range = late_first_read(table, *first_due);
        else if (plan.decision == RowRequestDecision::NothingNew && first_due)
            range = late_first_contact(*first_due);
        if (range) {
            plan.decision = RowRequestDecision::SinceFirstDue;
            plan.entries = Entry_Descriptor{};
            plan.range = *range;
        }
    } else if (count == 0) {
        plan = make(RowRequestDecision::EmptyTable);
        plan.position = *position;
        plan.position.last_entry = 0;
    } else {
        plan = plan_by_position(table, *position, count, std::max<uint32_t>(max_rows, 1));
        plan.position = *position;
        if (count < position->entries_in_use || position->last_entry > count)
            plan.position.last_entry = 0; // cleared: nothing in the table has been delivered
    }
    plan.position.entries_in_use = count;
    return plan;
}
