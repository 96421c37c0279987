// Which rows a poll asks for when the rows delivered so far are remembered.
#include "row_request_plan.h"
#include "test_support.h"
#include "varnok5_tables.h"

#include <gtest/gtest.h>

#include <optional>

namespace {
const char* const kHour = "1.0.99.1.0.255";
const char* const kLog = "0.0.99.98.1.255";
const QDateTime kLast(QDate(2024, 3, 1), QTime(12, 0, 0), Qt::UTC);
} // namespace

TEST(RowRequestPlan, decisions_by_position_and_count)
{
    using D = RowRequestDecision;
    struct Case {
        const char* name;
        const char* table;
        std::optional<ReadPosition> position;
        uint32_t count;
        D decision;
        uint32_t from_entry; // entries to read (for decisions that read by entry)
        uint32_t to_entry;
        ReadPosition stored; // what is stored before any row comes
    };
    const Case cases[] = {
        {"profile first contact: the last two", kHour, std::nullopt, 100, D::LastEntries, 99, 2, position_at(98, 100)},
        {"log first contact: only counted", kLog, std::nullopt, 50, D::NothingNew, 0, 0, position_at(50, 50)},
        {"profile first contact, empty", kHour, std::nullopt, 0, D::EmptyTable, 0, 0, position_at(0, 0)},
        {"profile, an hour later", kHour, position_at(100, 100), 101, D::LastEntries, 100, 2, position_at(100, 101)},
        {"profile, two hours later", kHour, position_at(100, 100), 102, D::LastEntries, 101, 2, position_at(100, 102)},
        {"profile after an outage: capped", kHour, position_at(100, 100), 300, D::CatchUp, 100, 48, position_at(100, 300)},
        {"profile, the next poll goes on", kHour, position_at(147, 300), 301, D::CatchUp, 147, 48, position_at(147, 301)},
        {"profile, the catch-up ends at the last entry", kHour, position_at(291, 301), 302, D::CatchUp, 291, 12,
         position_at(291, 302)},
        {"profile not grown, capacity known: goes on", kHour, position_at(147, 300, 4096), 300, D::CatchUp, 147, 48,
         position_at(147, 300, 4096)},
        {"profile not grown, all delivered", kHour, position_at(300, 300, 4096), 300, D::NothingNew, 0, 0,
         position_at(300, 300, 4096)},
        {"log grew: from the last delivered to the end", kLog, position_at(50, 50), 53, D::NewEntries, 50, 0, position_at(50, 53)},
        {"log grew beyond the cap", kLog, position_at(50, 50), 200, D::CatchUp, 50, 48, position_at(50, 200)},
        {"log grew by exactly the cap", kLog, position_at(50, 50), 97, D::NewEntries, 50, 0, position_at(50, 97)},
        {"log cleared by the meter: all of it is new", kLog, position_at(50, 50), 3, D::CatchUp, 1, 3, position_at(0, 3)},
        {"log cleared and refilled", kLog, position_at(50, 50), 49, D::CatchUp, 1, 48, position_at(0, 49)},
        {"log emptied", kLog, position_at(50, 50), 0, D::EmptyTable, 0, 0, position_at(0, 0)},
        {"log grew from empty", kLog, position_at(0, 0), 3, D::NewEntries, 1, 0, position_at(0, 3)},
        {"count stopped, capacity unknown: ask it", kLog, position_at(50, 50), 50, D::Capacity, 0, 0, position_at(50, 50)},
        {"count stopped below capacity", kLog, position_at(50, 50, 500), 50, D::NothingNew, 0, 0, position_at(50, 50, 500)},
        {"full, capture time unknown: newest entry", kLog, position_at(50, 50, 50), 50, D::LatestEntry, 50, 1,
         position_at(50, 50, 50)},
        {"full, capture time known: by time", kLog, position_at(50, 50, 50, kLast), 50, D::NewerThan, 0, 0,
         position_at(50, 50, 50, kLast)},
        {"profile full with a position: by time", kHour, position_at(4096, 4096, 4096, kLast), 4096, D::NewerThan, 0, 0,
         position_at(4096, 4096, 4096, kLast)},
        {"filled up since, time unknown: by number", kLog, position_at(40, 40, 50), 50, D::NewEntries, 40, 0,
         position_at(40, 50, 50)},
        {"capacity 0 reported: never full", kLog, position_at(50, 50, 0), 50, D::NothingNew, 0, 0, position_at(50, 50, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RowRequestPlan plan = plan_row_request(c.table, c.position, c.count, 48);
        EXPECT_EQ(plan.decision, c.decision);
        if (c.decision == D::LastEntries || c.decision == D::NewEntries || c.decision == D::CatchUp
            || c.decision == D::LatestEntry) {
            EXPECT_EQ(plan.entries.from_entry, c.from_entry);
            EXPECT_EQ(plan.entries.to_entry, c.to_entry);
            EXPECT_EQ(plan.entries.from_selected_value, 1);
            EXPECT_EQ(plan.entries.to_selected_value, 0);
        }
        EXPECT_EQ(plan.position, c.stored);
    }
}

TEST(RowRequestPlan, full_table_is_read_by_capture_time_from_the_last_delivered_row)
{
    const RowRequestPlan plan = plan_row_request(kLog, position_at(50, 50, 50, kLast), 50, 48);
    ASSERT_EQ(plan.decision, RowRequestDecision::NewerThan);
    EXPECT_EQ(plan.range.from_value.var_type, 25);
    EXPECT_EQ(plan.range.to_value.var_type, 25);
    const QDateTime from = plan.range.from_value.val.toDateTime();
    EXPECT_EQ(from.date(), QDate(2024, 3, 1));
    EXPECT_EQ(from.time(), QTime(12, 0, 0));
    EXPECT_GT(plan.range.to_value.val.toDateTime(), QDateTime(QDate(2090, 1, 1), QTime(0, 0), Qt::UTC));
    ASSERT_EQ(plan.range.capture_object_definitions.size(), 1u);
    EXPECT_EQ(plan.range.capture_object_definitions[0].class_id, 8);
    EXPECT_EQ(plan.range.capture_object_definitions[0].obis, "0.0.1.0.0.255");
    EXPECT_EQ(plan.range.capture_object_definitions[0].attribute_index, 2);
}

TEST(RowRequestPlan, without_positions_the_choice_stays_by_counts)
{
    // The cap and the capacity play no part: a log that grew is read to its end.
    const RowRequestPlan plan = plan_row_request(kLog, int64_t{50}, 500);
    EXPECT_EQ(plan.decision, RowRequestDecision::NewEntries);
    EXPECT_EQ(plan.entries.from_entry, 50u);
    EXPECT_EQ(plan.entries.to_entry, 0u);
    EXPECT_EQ(plan_row_request(kHour, int64_t{100}, 5000).entries.from_entry, 4999u);
}

TEST(RowRequestPlan, a_late_first_read_starts_from_the_rows_of_the_first_due_time)
{
    using D = RowRequestDecision;
    const auto at = [](int day, int h, int m) { return QDateTime(QDate(2024, 3, day), QTime(h, m), Qt::UTC); };
    const char* const kDay = "1.0.98.2.0.255";
    const char* const kMonth = "1.0.98.1.0.255";
    struct Case {
        const char* name;
        const char* table;
        QDateTime due;
        QDateTime now;
        int max_back_h;
        D decision;
        QDateTime since; // for SinceFirstDue: the first capture time asked for
    };
    const Case cases[] = {
        {"on time: the last two", kHour, at(10, 0, 5), at(10, 0, 40), 48, D::LastEntries, {}},
        {"late within the same hour: the same two", kHour, at(10, 0, 5), at(10, 0, 59), 48, D::LastEntries, {}},
        {"held over an hour boundary", kHour, at(10, 0, 5), at(10, 1, 2), 48, D::SinceFirstDue, at(9, 22, 5)},
        {"two hours late", kHour, at(10, 0, 5), at(10, 2, 5), 48, D::SinceFirstDue, at(9, 22, 5)},
        {"a day late, within the bound", kHour, at(10, 0, 5), at(11, 0, 5), 48, D::SinceFirstDue, at(9, 22, 5)},
        {"three days late: bounded", kHour, at(10, 0, 5), at(13, 0, 5), 48, D::SinceFirstDue, at(10, 22, 5)},
        {"a bound of one hour", kHour, at(10, 0, 5), at(10, 5, 30), 1, D::SinceFirstDue, at(10, 2, 30)},
        {"due after now (clock stepped back)", kHour, at(10, 3, 5), at(10, 1, 0), 48, D::LastEntries, {}},
        {"day profile, same day", kDay, at(10, 0, 5), at(10, 23, 0), 48, D::LastEntries, {}},
        {"day profile, next day", kDay, at(10, 0, 5), at(11, 0, 1), 48, D::SinceFirstDue, at(8, 0, 5)},
        {"month profile, same month", kMonth, at(10, 0, 5), at(30, 0, 5), 48, D::LastEntries, {}},
        {"month profile, next month", kMonth, at(31, 22, 0), QDateTime(QDate(2024, 4, 1), QTime(1, 0), Qt::UTC), 48,
         D::SinceFirstDue, QDateTime(QDate(2024, 1, 31), QTime(22, 0), Qt::UTC)},
        {"event log met on time: counted", kLog, at(10, 0, 5), at(10, 0, 9), 48, D::NothingNew, {}},
        {"event log met late: the records since the due time", kLog, at(10, 0, 5), at(10, 0, 10), 48,
         D::SinceFirstDue, at(10, 0, 5)},
        {"event log met a day late", kLog, at(10, 0, 5), at(11, 0, 5), 48, D::SinceFirstDue, at(10, 0, 5)},
        {"event log met three days late: bounded", kLog, at(10, 0, 5), at(13, 2, 0), 48, D::SinceFirstDue,
         at(11, 2, 0)},
        {"event log, due after now (clock stepped back)", kLog, at(10, 3, 0), at(10, 1, 0), 48, D::NothingNew, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RowRequestPlan plan =
            plan_row_request(c.table, std::nullopt, 100, 48, FirstDue{c.due, c.now, c.max_back_h});
        EXPECT_EQ(plan.decision, c.decision);
        // Stored before any row comes: as for a first read on time.
        EXPECT_EQ(plan.position, event_log_number(c.table) >= 0 ? position_at(100, 100) : position_at(98, 100));
        if (c.decision == D::LastEntries) {
            EXPECT_EQ(plan.entries.from_entry, 99u);
            EXPECT_EQ(plan.entries.to_entry, 2u);
        }
        if (c.decision == D::SinceFirstDue) {
            EXPECT_EQ(plan.range.from_value.var_type, 25);
            EXPECT_EQ(plan.range.from_value.val.toDateTime(), c.since);
            EXPECT_EQ(plan.range.to_value.var_type, 25);
            ASSERT_EQ(plan.range.capture_object_definitions.size(), 1u);
            EXPECT_EQ(plan.range.capture_object_definitions[0].obis, "0.0.1.0.0.255");
        }
    }
}

TEST(RowRequestPlan, the_first_due_time_counts_at_first_contact_only)
{
    const QDateTime due(QDate(2024, 3, 10), QTime(0, 5), Qt::UTC);
    const FirstDue late{due, due.addSecs(5 * 3600), 48};
    // A table read before goes on from its position.
    const RowRequestPlan known = plan_row_request(kHour, position_at(100, 100), 101, 48, late);
    EXPECT_EQ(known.decision, RowRequestDecision::LastEntries);
    // An empty table has nothing to read.
    EXPECT_EQ(plan_row_request(kHour, std::nullopt, 0, 48, late).decision, RowRequestDecision::EmptyTable);
    // Without a due time, a first read is the last two rows as ever.
    EXPECT_EQ(plan_row_request(kHour, std::nullopt, 100, 48).decision, RowRequestDecision::LastEntries);
}
