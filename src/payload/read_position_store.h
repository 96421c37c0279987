#pragma once
// The read positions of every meter table: held in memory for the polls, written through to the
// service's database one table at a time as they change. A change made while a meter answer's
// batch is open is committed together with that answer's uplinks.
#include "read_position.h"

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

    ServiceDb& db() const { return *db_; }
    const QString& file_name() const;

private:
    std::shared_ptr<ServiceDb> db_;
    ReadPositions positions_;
};
