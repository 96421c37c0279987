#include "read_position_store.h"

#include "atomic_file.h"

#include <QFile>

#include <easylogging++.h>

namespace {
// Far beyond any fleet (a line per meter table); a bigger file is not ours.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
}

ReadPositionStore::ReadPositionStore(const QString& file_name, int save_delay_ms, QObject* parent)
    : QObject(parent)
    , file_name_(file_name)
{
    save_timer_.setSingleShot(true);
    save_timer_.setInterval(save_delay_ms);
    connect(&save_timer_, &QTimer::timeout, this, [this] { save(); });
    load();
}

ReadPositionStore::~ReadPositionStore()
{
    save();
}

void ReadPositionStore::load()
{
    QFile file(file_name_);
    if (!file.exists())
        return;
    if (file.size() > kMaxFileBytes) {
        CLOG(WARNING, "default") << "Read positions. File" << file_name_.toStdString() << "is too big; ignored";
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        CLOG(WARNING, "default") << "Read positions. Can't read" << file_name_.toStdString() << ":"
                                 << file.errorString().toStdString();
        return;
    }
    std::vector<std::string> problems;
    positions_ = parse_read_positions(file.read(kMaxFileBytes), &problems);
    for (const std::string& problem : problems)
        CLOG(WARNING, "default") << "Read positions. Skipped" << file_name_.toStdString() << problem;
    CLOG(INFO, "default") << "Read positions loaded:" << positions_.size();
}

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
    mark_dirty();
}

void ReadPositionStore::remove_meter(std::string_view meter)
{
    const std::string key(meter);
    auto it = positions_.lower_bound(ReadPositionKey(key, std::string()));
    bool removed = false;
    while (it != positions_.end() && it->first.first == key) {
        it = positions_.erase(it);
        removed = true;
    }
    if (removed)
        mark_dirty();
}

void ReadPositionStore::remove(std::string_view meter, std::string_view table)
{
    if (positions_.erase(ReadPositionKey(std::string(meter), std::string(table))) > 0)
        mark_dirty();
}

void ReadPositionStore::clear()
{
    positions_.clear();
    mark_dirty();
}

void ReadPositionStore::mark_dirty()
{
    dirty_ = true;
    if (!save_timer_.isActive())
        save_timer_.start();
}

bool ReadPositionStore::save()
{
    save_timer_.stop();
    if (!dirty_)
        return true;
    QString error;
    if (!write_file_atomically(file_name_, serialize_read_positions(positions_),
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner, &error)) {
        CLOG(WARNING, "default") << "Read positions. Can't save" << file_name_.toStdString() << ":"
                                 << error.toStdString();
        return false;
    }
    dirty_ = false;
    return true;
}
