#pragma once
// The read positions of every meter table, loaded from a file in the working directory and saved
// back atomically. Saves are coalesced: a change marks the store dirty and a timer writes the
// whole file once per interval at most, so a polling round costs a few writes, not one per row.
// A save that never happened (a crash) leaves older positions on disk, which only makes rows be
// read again. A table seen for the first time is the exception: without its position it would
// start afresh and skip what was written meanwhile, so its first position is written soon.
#include "read_position_file.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <string_view>

class ReadPositionStore : public QObject {
    Q_OBJECT
public:
    // Loads `file_name` when it exists; unusable lines are skipped with a WARNING.
    // `save_interval_ms`: how long a change may wait for its write; `new_table_delay_ms`: the same
    // for a table that had no position yet.
    explicit ReadPositionStore(const QString& file_name, int save_interval_ms = 30000,
                               int new_table_delay_ms = 1000, QObject* parent = nullptr);
    // Writes what is still pending.
    ~ReadPositionStore() override;

    std::optional<ReadPosition> find(std::string_view meter, std::string_view table) const;
    void put(std::string_view meter, std::string_view table, const ReadPosition& position);
    void remove_meter(std::string_view meter);
    void remove(std::string_view meter, std::string_view table);
    void clear();

    // Writes the file now when anything changed since the last write; false when that failed
    // (the change stays pending and is tried again after the next change or at destruction).
    bool save();
    bool dirty() const { return dirty_; }
    const QString& file_name() const { return file_name_; }

private:
    void load();
    void mark_dirty(bool new_table);

    QString file_name_;
    ReadPositions positions_;
    QTimer save_timer_;
    int save_interval_ms_;
    int new_table_delay_ms_;
    bool dirty_ = false;
};
