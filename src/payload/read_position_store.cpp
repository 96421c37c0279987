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

QDateTime time_of(const std::string& text)
{
    if (text.size() != 19)
        return {};
    const QString s = QString::fromStdString(text);
    const QDate date = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(s.mid(11), QStringLiteral("HH:mm:ss"));
    return date.isValid() && time.isValid() ? QDateTime(date, time, Qt::UTC) : QDateTime();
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
        positions_.emplace(ReadPositionKey(p.meter, p.table), r);
    }
    if (skipped > 0)
        CLOG(WARNING, "default") << "Read positions. Skipped" << skipped << "unusable rows of" << db_->path().toStdString();
    CLOG(INFO, "default") << "Read positions loaded:" << positions_.size();
}

const QString& ReadPositionStore::file_name() const { return db_->path(); }

std::optional<ReadPosition> ReadPositionStore::find(std::string_view meter, std::string_view table) const
{
    const auto it = positions_.find(ReadPositionKey(std::string(meter), std::string(table)));
    if (it == positions_.end())
        return std::nullopt;
    return it->second;
}

void ReadPositionStore::put(std::string_view meter, std::string_view table, const ReadPosition& position)
{
    const auto [it, added] = positions_.try_emplace(ReadPositionKey(std::string(meter), std::string(table)), position);
    if (!added) {
        if (it->second == position)
            return;
        it->second = position;
    }
    // Keys of another shape live for this run only: nothing stored could be trusted to name them.
    if (!storable_read_position_key(meter, table))
        return;
    StoredPosition p;
    p.meter = it->first.first;
    p.table = it->first.second;
    p.last_entry = position.last_entry;
    p.entries_in_use = position.entries_in_use;
    p.capacity = position.capacity;
    p.capture_time = time_text(position.last_capture_time);
    db_->position_put(p);
}

void ReadPositionStore::remove_meter(std::string_view meter)
{
    const std::string key(meter);
    auto it = positions_.lower_bound(ReadPositionKey(key, std::string()));
    while (it != positions_.end() && it->first.first == key)
        it = positions_.erase(it);
    db_->positions_remove_meter(key);
}

void ReadPositionStore::remove(std::string_view meter, std::string_view table)
{
    if (positions_.erase(ReadPositionKey(std::string(meter), std::string(table))) > 0)
        db_->position_remove(std::string(meter), std::string(table));
}

void ReadPositionStore::clear()
{
    positions_.clear();
    db_->positions_clear();
}
