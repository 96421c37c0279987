#pragma once
// The service's one database in the working directory: the uplinks not yet confirmed by the broker,
// the read position of every meter table and the settings changed at run time. An answer's uplinks and the position that follows
// them are written in one transaction (a Batch), so after a crash both are there or neither is.
// It also keeps the reserved ends of the invocation counters of ciphered meters.
#include "invocation_counter_store.h"
#include "sqlite_db.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct StoredPosition {
    std::string meter;
    std::string table;
    int64_t last_entry = 0;
    int64_t entries_in_use = 0;
    int64_t capacity = -1;     // -1: not read yet
    std::string capture_time;  // "yyyy-MM-ddTHH:mm:ss" of the meter's clock; empty when unknown
};

// When the first poll of a meter table that has no read position yet was due: its first read starts
// from the rows of that time, however late it comes.
struct StoredFirstDue {
    std::string meter;
    std::string table;
    std::string due;  // "yyyy-MM-ddTHH:mm:ss" of the controller's wall clock
};

struct OutboxRow {
    int64_t seq = 0;
    QByteArray routing_key;
    QByteArray body;
};

class ServiceDb : public IInvocationCounterStore {
public:
    static constexpr int64_t kSchemaVersion = 1;
    static QString default_file() { return QStringLiteral("service_state.db"); }

    enum class Status { Ok, NewerSchema, CannotOpen };

    explicit ServiceDb(const QString& path = default_file());
    ServiceDb(const ServiceDb&) = delete;
    ServiceDb& operator=(const ServiceDb&) = delete;

    // Opens or creates the file. A damaged file is renamed aside (ERROR) and a fresh one started;
    // a file of a newer schema is refused. `error()` says why when not Ok.
    Status open();
    bool is_open() const { return db_.is_open(); }
    const QString& error() const { return error_; }
    const QString& path() const { return path_; }
    // Where a damaged file went at open; empty when none was.
    const QString& set_aside() const { return set_aside_; }

    // Nested batches make one transaction, committed when the outermost ends.
    class Batch {
    public:
        explicit Batch(ServiceDb& db) : db_(db) { db_.begin(); }
        ~Batch() { db_.end(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        ServiceDb& db_;
    };

    // Called before every change, so that a caller can open a batch that groups them (GroupCommit).
    void set_before_write(std::function<void()> hook) { before_write_ = std::move(hook); }

    // 0 when it could not be stored.
    int64_t outbox_add(const QByteArray& routing_key, const QByteArray& body);
    bool outbox_remove(int64_t seq);
    // Up to `limit` rows after `after_seq`, oldest first.
    bool outbox_after(int64_t after_seq, int limit, std::vector<OutboxRow>& rows);
    int64_t outbox_count();
    int64_t outbox_bytes();

    bool position_put(const StoredPosition& position);
    bool position_remove(const std::string& meter, const std::string& table);
    bool positions_remove_meter(const std::string& meter);
    bool positions_clear();
    std::vector<StoredPosition> positions();

    bool first_due_put(const StoredFirstDue& due);
    bool first_due_remove(const std::string& meter, const std::string& table);
    bool first_due_remove_meter(const std::string& meter);
    bool first_due_clear();
    std::vector<StoredFirstDue> first_dues();

    // Values the service changed at run time (by command), which win over settings.ini.
    bool runtime_setting_put(const std::string& key, const std::string& value);
    std::optional<std::string> runtime_setting(const std::string& key);
    bool counter_reserved_end(const std::string& meter, const std::string& key_id, uint64_t& end) override;
    bool counter_reserved_ends(std::vector<CounterReservation>& out) override;
    // Committed on their own (one transaction for all) and synced to disk before it returns, even
    // inside a batch (whose changes so far are committed first): a counter must never be used before
    // its block is stored.
    bool counter_reserve(const std::vector<CounterReservation>& ends) override;
    using IInvocationCounterStore::counter_reserve;

private:
    bool prepare_schema();
    bool prepare_statements();
    void begin();
    void end();
    bool set_damaged_aside(const QString& why);
    bool failed(const char* what);
    void about_to_write()
    {
        if (before_write_)
            before_write_();
    }

    QString path_;
    QString error_;
    QString set_aside_;
    SqliteDb db_;
    std::function<void()> before_write_;
    int depth_ = 0;
    bool in_transaction_ = false;
    SqliteStatement add_;
    SqliteStatement remove_;
    SqliteStatement after_;
    SqliteStatement put_;
    SqliteStatement drop_position_;
    SqliteStatement drop_meter_;
    SqliteStatement put_setting_;
    SqliteStatement put_first_due_;
    SqliteStatement drop_first_due_;
    SqliteStatement drop_meter_first_due_;
};
