// The profile creator's work with read positions: which rows a poll asks for, and how far the rows
// delivered move a table's position.
#include "varnok5_from_profile_generic_creator.h"

#include "debug_lines.h"
#include "dlms/date_time.h"
#include "varnok5_tables.h"

#include <algorithm>

#include <easylogging++.h>

namespace {
constexpr uint8_t kAttributeBuffer = 2;
constexpr uint8_t kAttributeProfileEntries = 8;

// The capture time of a row as the meter's own wall-clock fields; invalid when the meter left any
// of them unspecified.
QDateTime capture_time(const dlms::ProfileGenericObject::Row& row)
{
    if (row.empty())
        return {};
    const dlms::Value& cell = row.front();
    if (cell.type() != dlms::DataType::DateTime
        && !(cell.type() == dlms::DataType::OctetString && cell.bytes().size() == 12))
        return {};
    const dlms::DateTime dt = cell.as_date_time();
    // Unspecified seconds are the full minute, as in the payload.
    const int second = dt.second == dlms::DateTime::kUnspecified ? 0 : dt.second;
    if (dt.year == dlms::DateTime::kYearUnspecified || dt.hour > 23 || dt.minute > 59 || second > 59)
        return {};
    const QDate date(dt.year, dt.month, dt.day);
    if (!date.isValid())
        return {};
    return QDateTime(date, QTime(dt.hour, dt.minute, second), Qt::UTC);
}

std::string text_of(const QDateTime& t)
{
    return t.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")).toStdString();
}

// The controller's wall-clock fields to the second, held as UTC as the meters' capture times are.
QDateTime wall_fields(const QDateTime& local)
{
    const QTime t = local.time();
    return QDateTime(local.date(), QTime(t.hour(), t.minute(), t.second()), Qt::UTC);
}

constexpr uint8_t kAttributeEntriesInUse = 7;
} // namespace

void Varnok5FromProfileGenericCreator::note_task_due(const MeterExchangeTask& task, const QDateTime& due)
{
    if (!positions_)
        return;
    const QDateTime wall = wall_fields(due);
    for (const MeterExchangeScript& script : task.meter_scripts) {
        // The load profiles and the event logs: what a first read at this time would have started from.
        if (script.class_id != dlms::cosem_class::ProfileGeneric || script.index != kAttributeEntriesInUse
            || (!first_read_since(script.obis, wall).isValid() && event_log_number(script.obis) < 0))
            continue;
        for (const std::string& meter : task.meter_ids)
            positions_->note_first_due(meter, script.obis, wall);
    }
}

void Varnok5FromProfileGenericCreator::request_rows_by_position(uint64_t count, const std::string& table,
                                                                const DeviceDescription& meter,
                                                                const MeterExchangeScript& script)
{
    baseline_pending_.erase({meter.meter_id, table});
    // A table keeps its first due time until its first read is done: a late first read that did not
    // get its rows (the session broke) is made again, from the same time.
    const std::optional<QDateTime> due = positions_->first_due(meter.meter_id, table);
    const std::optional<ReadPosition> before = due ? std::nullopt : positions_->find(meter.meter_id, table);
    std::optional<FirstDue> first;
    if (due)
        first = FirstDue{*due, wall_fields(QDateTime::currentDateTime()), first_read_max_back_h_};
    const RowRequestPlan plan = plan_row_request(table, before, count, max_rows_per_poll_, first);
    positions_->put(meter.meter_id, table, plan.position);
    if (due && plan.decision != RowRequestDecision::SinceFirstDue)
        positions_->forget_first_due(meter.meter_id, table);
    if (plan.decision == RowRequestDecision::NothingNew && !before) {
        qCDebug(read_position_lines).noquote() << "No need request rows from event table" << table.c_str()
                                       << "prev_entires_count:" << -1 << "count:" << count;
        MeterExchangeScript newest = script;
        newest.index = kAttributeBuffer;
        newest.range_descriptor.reset();
        newest.value.reset();
        newest.entry_descriptor = Entry_Descriptor{static_cast<uint32_t>(plan.position.entries_in_use), 1, 1, 0};
        baseline_pending_.insert({meter.meter_id, table});
        emit make_request_data_force(newest);
        return;
    }
    follow_plan(plan, table, meter, script);
}

void Varnok5FromProfileGenericCreator::capacity_read(const dlms::ProfileGenericObject& profile,
                                                     const std::string& table, const DeviceDescription& meter,
                                                     const MeterExchangeScript& script)
{
    std::optional<ReadPosition> position = positions_->find(meter.meter_id, table);
    if (!position) {
        CLOG(INFO, "default") << "Capacity of a table never counted; ignored. Meter:" << meter.meter_id << table;
        return;
    }
    position->capacity = profile.profile_entries();
    CLOG(INFO, "default") << "Table" << table << "of meter" << meter.meter_id << "holds at most"
                          << position->capacity << "entries; in use:" << position->entries_in_use;
    const RowRequestPlan plan = plan_row_request(table, position, position->entries_in_use, max_rows_per_poll_);
    positions_->put(meter.meter_id, table, plan.position);
    follow_plan(plan, table, meter, script);
}

void Varnok5FromProfileGenericCreator::follow_plan(const RowRequestPlan& plan, const std::string& table,
                                                   const DeviceDescription& meter, const MeterExchangeScript& script)
{
    const uint32_t count = plan.position.entries_in_use;
    const uint32_t from = plan.entries.from_entry;
    MeterExchangeScript forced = script;
    forced.index = kAttributeBuffer;
    forced.entry_descriptor.reset();
    forced.range_descriptor.reset();
    forced.value.reset();
    switch (plan.decision) {
    case RowRequestDecision::EmptyTable:
        qCDebug(read_position_lines).noquote() << "Nothing to request from table" << table.c_str() << "Row count:" << 0;
        return;
    case RowRequestDecision::NothingNew:
        qCDebug(read_position_lines).noquote() << "No need request rows from table" << table.c_str() << "meter:"
                                       << meter.meter_id.c_str() << "delivered up to entry:" << plan.position.last_entry
                                       << "count:" << count;
        return;
    case RowRequestDecision::NewEntries:
        qCDebug(read_position_lines) << "Need request row count:" << count - plan.position.last_entry
                             << "from row:" << plan.position.last_entry << "total current entires:" << count;
        forced.entry_descriptor = plan.entries;
        break;
    case RowRequestDecision::LastEntries:
        forced.entry_descriptor = plan.entries;
        break;
    case RowRequestDecision::CatchUp:
        qCDebug(read_position_lines).noquote() << "Catching up rows of table" << table.c_str() << "meter:"
                                       << meter.meter_id.c_str() << "from entry:" << from
                                       << "rows:" << plan.entries.to_entry << "total current entires:" << count;
        forced.entry_descriptor = plan.entries;
        break;
    case RowRequestDecision::LatestEntry:
        CLOG(INFO, "default") << "Full table" << table << "meter:" << meter.meter_id
                              << "without a known capture time: reading its newest entry" << from;
        forced.entry_descriptor = plan.entries;
        break;
    case RowRequestDecision::NewerThan:
        CLOG(INFO, "default") << "Full table" << table << "meter:" << meter.meter_id << "reading rows captured since"
                              << text_of(plan.position.last_capture_time);
        forced.range_descriptor = plan.range;
        break;
    case RowRequestDecision::SinceFirstDue:
        CLOG(INFO, "default") << "First read of table" << table << "meter:" << meter.meter_id
                              << "comes after its first due time; reading rows captured since"
                              << text_of(plan.range.from_value.val.toDateTime());
        forced.range_descriptor = plan.range;
        break;
    case RowRequestDecision::Capacity:
        CLOG(INFO, "default") << "Entries of table" << table << "meter:" << meter.meter_id << "stay at" << count
                              << "; reading its capacity";
        forced.index = kAttributeProfileEntries;
        break;
    }
    if (forced.index == kAttributeBuffer)
        own_reads_.insert({meter.meter_id, table});
    emit make_request_data_force(forced);
}

int64_t Varnok5FromProfileGenericCreator::row_index(const MeterExchangeScript& script, int64_t stored_count,
                                                    int64_t k, int64_t n) const
{
    if (positions_) {
        // A read by time ends at the newest row; a read by entry starts where it says.
        if (script.range_descriptor)
            return stored_count - n + k;
        if (script.entry_descriptor)
            return static_cast<int64_t>(std::max<uint32_t>(script.entry_descriptor->from_entry, 1)) - 1 + k;
    }
    // The buffer holds the last n entries of the count stored when the rows were asked for.
    return stored_count + k - n;
}

bool Varnok5FromProfileGenericCreator::entries_moved(const dlms::ProfileGenericObject& profile,
                                                     const std::string& table, const DeviceDescription& meter,
                                                     const MeterExchangeScript& script)
{
    if (!script.entry_descriptor || profile.buffer().empty())
        return false;
    std::optional<ReadPosition> position = positions_->find(meter.meter_id, table);
    if (!position || position->last_entry == 0 || !position->last_capture_time.isValid()
        || script.entry_descriptor->from_entry != position->last_entry || position->entries_in_use == 0)
        return false;
    const QDateTime first = capture_time(profile.buffer().front());
    // An earlier row is no sign of a full table, which only ever moves later rows down.
    if (!first.isValid() || first <= position->last_capture_time)
        return false;
    CLOG(WARNING, "default") << "Entry" << position->last_entry << "of table" << table << "meter:" << meter.meter_id
                             << "was captured at" << text_of(position->last_capture_time) << "and now at"
                             << text_of(first) << ": the table is full; reading it by capture time";
    position->capacity = position->entries_in_use;
    const RowRequestPlan plan = plan_row_request(table, position, position->entries_in_use, max_rows_per_poll_);
    positions_->put(meter.meter_id, table, plan.position);
    follow_plan(plan, table, meter, script);
    return true;
}

std::size_t Varnok5FromProfileGenericCreator::rows_delivered_before(const dlms::ProfileGenericObject& profile,
                                                                  const std::string& table,
                                                                  const DeviceDescription& meter,
                                                                  const MeterExchangeScript& script) const
{
    const auto& rows = profile.buffer();
    if (!script.entry_descriptor || rows.empty())
        return 0;
    const std::optional<ReadPosition> position = positions_->find(meter.meter_id, table);
    if (!position || !position->last_capture_time.isValid()
        || script.entry_descriptor->from_entry != position->last_entry)
        return 0;
    const QDateTime first = capture_time(rows.front());
    if (!first.isValid() || first >= position->last_capture_time)
        return 0;
    // Found by its capture time, it is sent again as the last row delivered always is; not found,
    // every row is sent: a row twice rather than one lost.
    for (std::size_t k = 1; k < rows.size(); ++k) {
        if (capture_time(rows[k]) == position->last_capture_time) {
            CLOG(INFO, "default") << "Entry" << position->last_entry << "of table" << table << "meter:"
                                  << meter.meter_id << "is older than the last row delivered ("
                                  << text_of(position->last_capture_time) << "); sending from entry"
                                  << position->last_entry + k;
            return k;
        }
    }
    return 0;
}

bool Varnok5FromProfileGenericCreator::baseline_read(const dlms::ProfileGenericObject& profile,
                                                     const std::string& table, const DeviceDescription& meter,
                                                     const MeterExchangeScript& script)
{
    if (baseline_pending_.erase({meter.meter_id, table}) == 0 || !script.entry_descriptor)
        return false;
    std::optional<ReadPosition> position = positions_->find(meter.meter_id, table);
    const QDateTime newest = profile.buffer().empty() ? QDateTime() : capture_time(profile.buffer().back());
    if (position && newest.isValid() && !position->last_capture_time.isValid()) {
        position->last_capture_time = newest;
        positions_->put(meter.meter_id, table, *position);
    }
    qCDebug(read_position_lines).noquote() << "Event table" << table.c_str() << "meter:" << meter.meter_id.c_str()
                                   << "counted; newest entry" << script.entry_descriptor->from_entry << "captured at"
                                   << (newest.isValid() ? text_of(newest) : std::string("unknown")).c_str()
                                   << ": records after it are sent from the next poll on";
    return true;
}

void Varnok5FromProfileGenericCreator::rows_delivered(const dlms::ProfileGenericObject& profile,
                                                      const std::string& table, const DeviceDescription& meter,
                                                      const MeterExchangeScript& script, bool own_read)
{
    if (!own_read && (script.range_descriptor || script.entry_descriptor)) {
        CLOG(INFO, "default") << "Rows of table" << table << "meter:" << meter.meter_id
                              << "selected by the task itself were sent; the read position stays";
        return;
    }
    const auto& rows = profile.buffer();
    ReadPosition position = positions_->find(meter.meter_id, table).value_or(ReadPosition{});
    const auto n = static_cast<uint32_t>(rows.size());
    if (script.range_descriptor)
        report_overwritten(profile, table, meter, position);
    if (script.range_descriptor)
        position.last_entry = position.entries_in_use;
    else if (script.entry_descriptor)
        position.last_entry = std::max<uint32_t>(script.entry_descriptor->from_entry, 1) + n - 1;
    else
        position.last_entry = n; // the whole buffer: entries 1 to n
    position.entries_in_use = std::max(position.entries_in_use, position.last_entry);
    const QDateTime last_time = capture_time(rows.back());
    if (last_time.isValid())
        position.last_capture_time = last_time;
    positions_->put(meter.meter_id, table, position);
    positions_->forget_first_due(meter.meter_id, table);
}

void Varnok5FromProfileGenericCreator::report_overwritten(const dlms::ProfileGenericObject& profile,
                                                          const std::string& table, const DeviceDescription& meter,
                                                          const ReadPosition& before)
{
    // A read from the last capture time on starts with that very row while the meter still has it.
    const auto& rows = profile.buffer();
    if (rows.empty() || !before.last_capture_time.isValid())
        return;
    const QDateTime first = capture_time(rows.front());
    if (!first.isValid() || first <= before.last_capture_time)
        return;
    // Load profile rows are evenly spaced, so the gap tells how many are gone; event records are not.
    const qint64 gap = before.last_capture_time.secsTo(first);
    const qint64 step = rows.size() >= 2 ? first.secsTo(capture_time(rows[1])) : 0;
    const bool profile_table = table.rfind("1.0.99.", 0) == 0 || table.rfind("1.0.98.", 0) == 0;
    if (profile_table && step > 0)
        CLOG(WARNING, "default") << "Rows lost: table" << table << "meter:" << meter.meter_id << "overwrote"
                                 << gap / step - 1 << "rows captured after" << text_of(before.last_capture_time)
                                 << "and before" << text_of(first) << "before they could be read";
    else
        CLOG(WARNING, "default") << "Rows lost: table" << table << "meter:" << meter.meter_id
                                 << "overwrote at least 1 record captured after" << text_of(before.last_capture_time)
                                 << "and before" << text_of(first) << "before it could be read";
}
