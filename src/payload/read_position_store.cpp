#include "read_position_store.h"

#include "service_db.h"

#include <QDate>
#include <QTime>

#include <easylogging++.h>

namespace {
// The meter's wall-clock fields, held as UTC only so that no host zone rule can shift them.
std::string time_text(const QDateTime& t)
{
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString() : std::string();
}

// Exactly `n` decimal digits from `at` on; -1 otherwise.
int digits(const std::string& text, std::size_t at, std::size_t n)
{
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// Field by field: QDateTime::fromString made loading a big fleet's positions take seconds.
QDateTime time_of(const std::string& t)
{
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return {};
    const QDate date(digits(t, 0, 4), digits(t, 5, 2), digits(t, 8, 2));
    const int h = digits(t, 11, 2), m = digits(t, 14, 2), s = digits(t, 17, 2);
    if (!date.isValid() || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        return {};
    return QDateTime(date, QTime(h, m, s), Qt::UTC);
}

bool fits_u32(int64_t v) { return v >= 0 && v <= 0xFFFFFFFFLL; }
} // namespace

ReadPositionStore::ReadPositionStore(std::shared_ptr<ServiceDb> db, QObject* parent)
    : QObject(parent)
    , db_(std::move(db))
{
    size_t skipped = 0;
    for (const StoredPosition& p : db_->positions()) {
        if (!storable_read_position_key(p.meter, p.table) || !fits_u32(p.last_entry) || !fits_u32(p.entries_in_use)
            || p.capacity < -1 || (!p.capture_time.empty() && !time_of(p.capture_time).isValid())) {
            ++skipped;
            continue;
        }
        ReadPosition r;
        r.last_entry = static_cast<uint32_t>(p.last_entry);
        r.entries_in_use = static_cast<uint32_t>(p.entries_in_use);
        r.capacity = p.capacity;
        r.last_capture_time = time_of(p.capture_time);
        positions_.put(p.meter, p.table, r) = r;
    }
    for (const StoredFirstDue& d : db_->first_dues()) {
        const QDateTime due = time_of(d.due);
        // A table may have a position beside it: its late first read was asked for, its rows never came.
        if (!storable_read_position_key(d.meter, d.table) || !due.isValid()) {
            ++skipped;
            continue;
        }
        first_due_.emplace(ReadPositionKey(d.meter, d.table), due);
    }
    if (skipped > 0)
        CLOG(WARNING, "default") << "Read positions. Skipped" << skipped << "unusable rows of" << db_->path().toStdString();
    CLOG(INFO, "default") << "Read positions loaded:" << positions_.size() << "; tables awaiting their first read:"
                          << first_due_.size();
}

const QString& ReadPositionStore::file_name() const { return db_->path(); }

std::optional<ReadPosition> ReadPositionStore::find(std::string_view meter, std::string_view table) const
{
    const ReadPosition* position = positions_.find(meter, table);
    if (position == nullptr)
        return std::nullopt;
    return *position;
}

void ReadPositionStore::put(std::string_view meter, std::string_view table, const ReadPosition& position)
{
    bool added = false;
    ReadPosition& held = positions_.put(meter, table, position, &added);
    if (!added) {
        if (held == position)
            return;
        held = position;
    }
    // Keys of another shape live for this run only: nothing stored could be trusted to name them.
    if (!storable_read_position_key(meter, table))
        return;
    StoredPosition p;
    p.meter = std::string(meter);
    p.table = std::string(table);
    p.last_entry = position.last_entry;
    p.entries_in_use = position.entries_in_use;
    p.capacity = position.capacity;
    p.capture_time = time_text(position.last_capture_time);
    db_->position_put(p);
}

void ReadPositionStore::remove_meter(std::string_view meter)
{
    const std::string key(meter);
    positions_.remove_meter(key);
    db_->positions_remove_meter(key);
    auto due = first_due_.lower_bound(ReadPositionKey(key, std::string()));
    bool had_due = false;
    while (due != first_due_.end() && due->first.first == key) {
        due = first_due_.erase(due);
        had_due = true;
    }
    if (had_due)
        db_->first_due_remove_meter(key);
}

void ReadPositionStore::remove(std::string_view meter, std::string_view table)
{
    if (positions_.remove(meter, table))
        db_->position_remove(std::string(meter), std::string(table));
    forget_first_due(meter, table);
}

void ReadPositionStore::clear()
{
    positions_.clear();
    db_->positions_clear();
    first_due_.clear();
    db_->first_due_clear();
}

bool ReadPositionStore::note_first_due(std::string_view meter, std::string_view table, const QDateTime& due)
{
    if (!due.isValid() || positions_.find(meter, table) != nullptr)
        return false;
    const auto [it, added] = first_due_.try_emplace(ReadPositionKey{std::string(meter), std::string(table)}, due);
    if (!added)
        return false;
    if (storable_read_position_key(meter, table))
        db_->first_due_put({it->first.first, it->first.second, time_text(due)});
    return true;
}

std::optional<QDateTime> ReadPositionStore::first_due(std::string_view meter, std::string_view table) const
{
    if (first_due_.empty())
        return std::nullopt;
    const auto it = first_due_.find(ReadPositionKey(std::string(meter), std::string(table)));
    if (it == first_due_.end())
        return std::nullopt;
    return it->second;
}

void ReadPositionStore::forget_first_due(std::string_view meter, std::string_view table)
{
    if (first_due_.empty())
        return;
    if (first_due_.erase(ReadPositionKey(std::string(meter), std::string(table))) > 0)
        db_->first_due_remove(std::string(meter), std::string(table));
}
