#pragma once
// The read positions of every meter table: held in memory for the polls, written through to the
// service's database one table at a time as they change. A change made while a meter answer's
// batch is open is committed together with that answer's uplinks.
#include "per_meter_tables.h"
#include "read_position.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class ServiceDb;

class ReadPositionStore : public QObject {
    Q_OBJECT
public:
    // Loads every position held in `db`.
    explicit ReadPositionStore(std::shared_ptr<ServiceDb> db, QObject* parent = nullptr);

    std::optional<ReadPosition> find(std::string_view meter, std::string_view table) const;
    void put(std::string_view meter, std::string_view table, const ReadPosition& position);
    void remove_meter(std::string_view meter);
    void remove(std::string_view meter, std::string_view table);
    void clear();

    // When the first poll of a table with no position was due (the controller's wall-clock fields,
    // held as UTC as the capture times are). Noted once, at its first due time: a table that has a
    // position or a due time already keeps what it has; returns whether it was noted.
    bool note_first_due(std::string_view meter, std::string_view table, const QDateTime& due);
    std::optional<QDateTime> first_due(std::string_view meter, std::string_view table) const;
    // The table's first read has been done.
    void forget_first_due(std::string_view meter, std::string_view table);
    std::size_t first_due_count() const { return first_due_.size(); }

    ServiceDb& db() const { return *db_; }
    const QString& file_name() const;

private:
    std::shared_ptr<ServiceDb> db_;
    PerMeterTables<ReadPosition> positions_;
    std::map<ReadPositionKey, QDateTime> first_due_;
};
