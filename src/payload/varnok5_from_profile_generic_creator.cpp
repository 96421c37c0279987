#include "varnok5_from_profile_generic_creator.h"

#include "backpressure.h"
#include "debug_lines.h"
#include "service_db.h"
#include "varnok5_cells.h"

#include <easylogging++.h>

namespace {
constexpr uint8_t kAttributeBuffer = 2;
constexpr uint8_t kAttributeEntriesInUse = 7;
constexpr uint8_t kAttributeProfileEntries = 8;

std::unique_ptr<ReadPositionStore> make_positions(const ReadPositionSettings& s)
{
    if (!s.enabled)
        return nullptr;
    std::shared_ptr<ServiceDb> db = s.db;
    if (!db) {
        db = std::make_shared<ServiceDb>(s.file);
        if (db->open() != ServiceDb::Status::Ok)
            CLOG(WARNING, "default") << "Read positions. Kept in memory only:" << db->error().toStdString();
    }
    return std::make_unique<ReadPositionStore>(std::move(db));
}
} // namespace

Varnok5FromProfileGenericCreator::Varnok5FromProfileGenericCreator(const ReadPositionSettings& positions)
    : IVarnok5Creator(nullptr)
    , positions_(make_positions(positions))
    , gate_(positions.enabled ? positions.gate : nullptr)
    , max_rows_per_poll_(positions.max_rows_per_poll)
    , first_read_max_back_h_(positions.first_read_max_back_h)
{
}

bool Varnok5FromProfileGenericCreator::create_varnok5(const dlms::CosemObject* object,
                                                      const DeviceDescription& meter,
                                                      const MeterExchangeScript& script, bool /*ok*/)
{
    if (script.class_id != dlms::cosem_class::ProfileGeneric || object == nullptr)
        return false;
    const auto* profile = dynamic_cast<const dlms::ProfileGenericObject*>(object);
    if (profile == nullptr) {
        CLOG(WARNING, "default") << "Can't dynamic cast to profile generic object! Meter:" << meter.meter_id;
        return false;
    }
    const std::string table = profile->name();
    switch (script.index) {
    case kAttributeEntriesInUse:
        request_rows(*profile, table, meter, script);
        return false;
    case kAttributeBuffer:
        return send_rows(*profile, table, meter, script);
    case kAttributeProfileEntries:
        if (positions_)
            capacity_read(*profile, table, meter, script);
        return false;
    default:
        return false;
    }
}

void Varnok5FromProfileGenericCreator::request_rows(const dlms::ProfileGenericObject& profile,
                                                    const std::string& table, const DeviceDescription& meter,
                                                    const MeterExchangeScript& script)
{
    const uint64_t count = profile.entries_in_use();
    const int64_t previous = get_entires_in_use(meter.meter_id, table);
    insert_entires_in_use(meter.meter_id, table, count);
    if (positions_) {
        if (gate_ != nullptr && gate_->holding()) {
            // The outbox is full: the rows stay on the meter and the position where it is; the
            // meter is read again once the outbox has room (or at its next round).
            gate_->count_held_read(meter.meter_id);
            qCDebug(debug_lines).noquote() << "Outbox full: rows of table" << table.c_str()
                                           << "meter:" << meter.meter_id.c_str() << "are left for a later round";
            return;
        }
        request_rows_by_position(count, table, meter, script);
        return;
    }

    const RowRequestPlan plan = plan_row_request(table, previous, count);
    switch (plan.decision) {
    case RowRequestDecision::EmptyTable:
        qCDebug(debug_lines).noquote() << "Nothing to request from table" << table.c_str() << "Row count:" << 0;
        return;
    case RowRequestDecision::NewEntries:
        qCDebug(debug_lines) << "Need request row count:" << count - static_cast<uint64_t>(previous)
                             << "from row:" << previous << "total current entires:" << count;
        break;
    case RowRequestDecision::NothingNew:
        qCDebug(debug_lines).noquote() << "No need request rows from event table" << table.c_str()
                                       << "prev_entires_count:" << previous << "count:" << count;
        return;
    case RowRequestDecision::LastEntries:
        break;
    case RowRequestDecision::CatchUp:
    case RowRequestDecision::Capacity:
    case RowRequestDecision::NewerThan:
    case RowRequestDecision::LatestEntry:
    case RowRequestDecision::SinceFirstDue:
        return; // chosen only with read positions
    }
    MeterExchangeScript forced = script;
    forced.index = kAttributeBuffer;
    forced.entry_descriptor = plan.entries;
    emit make_request_data_force(forced);
}

bool Varnok5FromProfileGenericCreator::send_rows(const dlms::ProfileGenericObject& profile, const std::string& table,
                                                 const DeviceDescription& meter, const MeterExchangeScript& script)
{
    const auto& rows = profile.buffer();
    const auto n = static_cast<int64_t>(rows.size());
    // The uplinks of this answer and the position that follows them: one transaction.
    std::optional<ServiceDb::Batch> batch;
    if (positions_)
        batch.emplace(positions_->db());
    if (positions_ && (baseline_read(profile, table, meter, script) || entries_moved(profile, table, meter, script)))
        return false;
    const bool own_read = positions_ && own_reads_.erase({meter.meter_id, table}) != 0;
    const auto skipped = positions_ ? static_cast<int64_t>(rows_delivered_before(profile, table, meter, script)) : 0;
    bool sent = false;
    for (int64_t k = skipped; k < n; ++k) {
        QString row_text;
        const QStringList cells = row_cells(rows[static_cast<std::size_t>(k)], debug_lines_on() ? &row_text : nullptr);
        qCDebug(debug_lines).noquote() << "For varnok5 s:" << row_text;
        const int64_t index = row_index(script, get_entires_in_use(meter.meter_id, table), k, n);
        const QByteArray payload =
            generate_profile_varnok5(meter.meter_id, table, cells, profile.capture_objects(), index);
        if (payload.isEmpty()) {
            CLOG(INFO, "default") << "Can't create varnok5 packet for OBIS:" << table;
            continue;
        }
        emit send_varnok5(meter.meter_id, payload);
        sent = true;
    }
    // Only now: the payloads above are stored on their way out before a position moves past them.
    if (positions_ && n > 0)
        rows_delivered(profile, table, meter, script, own_read);
    else if (positions_ && own_read)
        positions_->forget_first_due(meter.meter_id, table); // a late first read that found no rows
    return sent;
}

void Varnok5FromProfileGenericCreator::clear_creator_data()
{
    current_meter_.clear();
    current_table_.clear();
    entries_in_use_.clear();
    own_reads_.clear();
    if (positions_)
        positions_->clear();
}

int64_t Varnok5FromProfileGenericCreator::get_entires_in_use(std::string_view meter, std::string_view table) const
{
    return entries_in_use_.get(meter, table);
}

void Varnok5FromProfileGenericCreator::insert_entires_in_use(std::string_view meter, std::string_view table,
                                                             uint64_t count)
{
    entries_in_use_.insert(meter, table, count);
}

void Varnok5FromProfileGenericCreator::remove_entires_in_use_by_meter(std::string_view meter)
{
    entries_in_use_.remove_meter(meter);
    if (positions_)
        positions_->remove_meter(meter);
}

void Varnok5FromProfileGenericCreator::remove_entires_in_use_by_meter_obis(std::string_view meter,
                                                                           std::string_view table)
{
    entries_in_use_.remove(meter, table);
    if (positions_)
        positions_->remove(meter, table);
}
