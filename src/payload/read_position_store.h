#pragma once
// The read positions of every meter table, loaded from a file in the working directory and saved
// back atomically. Saves are coalesced: a change marks the store dirty and a short timer writes
// the whole file once, so a burst of rows costs one write, not one per row.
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
    explicit ReadPositionStore(const QString& file_name, int save_delay_ms = 1000, QObject* parent = nullptr);
    // Writes what is still pending.
    ~ReadPositionStore() override;

    std::optional<ReadPosition> find(std::string_view meter, std::string_view table) const;
    void put(std::string_view meter, std::string_view table, const ReadPosition& position);
    void remove_meter(std::string_view meter);
    void remove(std::string_view meter, std::string_view table);
    void clear();

    // Writes the file now when anything changed since the last write; false when that failed
    // (the change stays pending and is tried again at the next change or at destruction).
    bool save();
    bool dirty() const { return dirty_; }
    const QString& file_name() const { return file_name_; }

private:
    void load();
    void mark_dirty();

    QString file_name_;
    ReadPositions positions_;
    QTimer save_timer_;
    bool dirty_ = false;
};
