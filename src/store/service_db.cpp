#include "service_db.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <easylogging++.h>

namespace {
// WAL with synchronous=NORMAL. A commit then appends to the write-ahead log without waiting for
// the flash; the log is synced at each checkpoint. A power loss can therefore take back the last
// transactions, but only whole ones: an answer's uplinks vanish together with the read position
// that followed them, so the next round asks the meter for those rows again (the meter keeps them)
// and nothing is lost. A confirmed delete taken back only sends an uplink twice. FULL would buy
// nothing more for this data at the price of one flash sync per meter answer.
const char* const kPragmas = "PRAGMA journal_mode=WAL;"
                             "PRAGMA synchronous=NORMAL;"
                             "PRAGMA journal_size_limit=4194304;"
                             "PRAGMA busy_timeout=2000;";

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " routing_key BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " stored_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS read_positions ("
    " meter TEXT NOT NULL,"
    " table_obis TEXT NOT NULL,"
    " last_entry INTEGER NOT NULL,"
    " entries_in_use INTEGER NOT NULL,"
    " capacity INTEGER NOT NULL,"
    " capture_time TEXT,"
    " PRIMARY KEY (meter, table_obis)) WITHOUT ROWID;"
    // Added without a new schema version: an older service ignores the table, and its own
    // settings.ini values then apply again, as they did before.
    "CREATE TABLE IF NOT EXISTS runtime_settings ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL) WITHOUT ROWID;"
    // Added without a new schema version, as runtime_settings: an older service ignores it and reads
    // a table met for the first time as its last two rows, as it always did.
    "CREATE TABLE IF NOT EXISTS first_due ("
    " meter TEXT NOT NULL,"
    " table_obis TEXT NOT NULL,"
    " due TEXT NOT NULL,"
    " PRIMARY KEY (meter, table_obis)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS invocation_counters ("
    " meter TEXT NOT NULL,"
    " key_id TEXT NOT NULL,"
    " reserved_end INTEGER NOT NULL,"
    " PRIMARY KEY (meter, key_id)) WITHOUT ROWID;";
} // namespace

ServiceDb::ServiceDb(const QString& path)
    : path_(path)
{
}

bool ServiceDb::failed(const char* what)
{
    CLOG(WARNING, "default") << "Database." << what << "failed in" << path_.toStdString() << ":" << db_.last_error();
    return false;
}

ServiceDb::Status ServiceDb::open()
{
    error_.clear();
    set_aside_.clear();
    const QFileInfo info(path_);
    const QString dir = info.absolutePath();
    // SQLite needs to create its log files beside the database, even to read an existing one.
    if (!QFileInfo(dir).isWritable()) {
        error_ = QStringLiteral("directory %1 is not writable; the database %2 cannot be kept there")
                     .arg(dir, info.fileName());
        return Status::CannotOpen;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const SqliteDb::OpenResult opened = db_.open(path_);
        if (opened == SqliteDb::OpenResult::CannotOpen) {
            error_ = QStringLiteral("cannot open %1: %2").arg(path_, QString::fromStdString(db_.last_error()));
            db_.close();
            return Status::CannotOpen;
        }
        if (opened == SqliteDb::OpenResult::NotADatabase) {
            if (attempt == 0 && set_damaged_aside(QStringLiteral("not a database")))
                continue;
            return Status::CannotOpen;
        }
        const int64_t version = db_.query_int("PRAGMA user_version");
        if (version > kSchemaVersion) {
            error_ = QStringLiteral("%1 was written by a newer version of the service (schema %2, this one knows %3); "
                                    "refusing to touch it")
                         .arg(path_)
                         .arg(version)
                         .arg(kSchemaVersion);
            db_.close();
            return Status::NewerSchema;
        }
        const std::string check = db_.query_text("PRAGMA quick_check");
        if (check != "ok") {
            if (attempt == 0 && set_damaged_aside(QString::fromStdString(check.empty() ? db_.last_error() : check)))
                continue;
            return Status::CannotOpen;
        }
        if (!db_.exec(kPragmas) || !prepare_schema() || !prepare_statements()) {
            error_ = QStringLiteral("cannot prepare %1: %2").arg(path_, QString::fromStdString(db_.last_error()));
            db_.close();
            return Status::CannotOpen;
        }
        return Status::Ok;
    }
    return Status::CannotOpen;
}

bool ServiceDb::set_damaged_aside(const QString& why)
{
    db_.close();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmss"));
    set_aside_ = path_ + QStringLiteral(".damaged-") + stamp;
    bool ok = QFile::rename(path_, set_aside_);
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString side = path_ + QLatin1String(suffix);
        if (QFile::exists(side))
            ok = QFile::rename(side, set_aside_ + QLatin1String(suffix)) && ok;
    }
    if (!ok) {
        error_ = QStringLiteral("%1 is damaged (%2) and cannot be renamed aside").arg(path_, why);
        CLOG(ERROR, "default") << "Database." << error_.toStdString();
        set_aside_.clear();
        return false;
    }
    CLOG(ERROR, "default") << "Database." << path_.toStdString() << "is damaged (" << why.toStdString()
                           << "); kept as" << set_aside_.toStdString() << "for recovery by hand, starting a fresh one";
    return true;
}

bool ServiceDb::prepare_schema()
{
    if (!db_.exec("BEGIN IMMEDIATE"))
        return false;
    if (!db_.exec(kSchema) || !db_.exec("PRAGMA user_version=1")) {
        (void)db_.exec("ROLLBACK");
        return false;
    }
    return db_.exec("COMMIT");
}

bool ServiceDb::prepare_statements()
{
    add_ = db_.prepare("INSERT INTO outbox (routing_key, body, stored_at) VALUES (?1, ?2, ?3)");
    remove_ = db_.prepare("DELETE FROM outbox WHERE seq = ?1");
    after_ = db_.prepare("SELECT seq, routing_key, body FROM outbox WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    put_ = db_.prepare("INSERT INTO read_positions (meter, table_obis, last_entry, entries_in_use, capacity, capture_time)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (meter, table_obis) DO UPDATE SET"
                       " last_entry = excluded.last_entry, entries_in_use = excluded.entries_in_use,"
                       " capacity = excluded.capacity, capture_time = excluded.capture_time");
    drop_position_ = db_.prepare("DELETE FROM read_positions WHERE meter = ?1 AND table_obis = ?2");
    drop_meter_ = db_.prepare("DELETE FROM read_positions WHERE meter = ?1");
    put_setting_ = db_.prepare("INSERT INTO runtime_settings (key, value) VALUES (?1, ?2)"
                               " ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    put_first_due_ = db_.prepare("INSERT INTO first_due (meter, table_obis, due) VALUES (?1, ?2, ?3)"
                                 " ON CONFLICT (meter, table_obis) DO UPDATE SET due = excluded.due");
    drop_first_due_ = db_.prepare("DELETE FROM first_due WHERE meter = ?1 AND table_obis = ?2");
    drop_meter_first_due_ = db_.prepare("DELETE FROM first_due WHERE meter = ?1");
    return add_.valid() && remove_.valid() && after_.valid() && put_.valid() && drop_position_.valid()
           && drop_meter_.valid() && put_setting_.valid() && put_first_due_.valid() && drop_first_due_.valid()
           && drop_meter_first_due_.valid();
}

void ServiceDb::begin()
{
    if (depth_++ == 0 && db_.is_open()) {
        in_transaction_ = db_.exec("BEGIN IMMEDIATE");
        if (!in_transaction_)
            failed("Begin of a transaction");
    }
}

void ServiceDb::end()
{
    if (depth_ == 0 || --depth_ > 0 || !in_transaction_)
        return;
    in_transaction_ = false;
    if (!db_.exec("COMMIT")) {
        failed("Commit");
        (void)db_.exec("ROLLBACK");
    }
}

int64_t ServiceDb::outbox_add(const QByteArray& routing_key, const QByteArray& body)
{
    if (!add_.valid())
        return 0;
    about_to_write();
    add_.bind(1, routing_key);
    add_.bind(2, body);
    add_.bind(3, QDateTime::currentSecsSinceEpoch());
    if (!add_.run())
        return failed("Storing an uplink"), 0;
    return db_.last_insert_rowid();
}

bool ServiceDb::outbox_remove(int64_t seq)
{
    if (!remove_.valid())
        return false;
    about_to_write();
    remove_.bind(1, seq);
    return remove_.run() || failed("Removing a confirmed uplink");
}

bool ServiceDb::outbox_after(int64_t after_seq, int limit, std::vector<OutboxRow>& rows)
{
    rows.clear();
    if (!after_.valid())
        return false;
    after_.bind(1, after_seq);
    after_.bind(2, static_cast<int64_t>(limit));
    bool error = false;
    while (after_.step(&error))
        rows.push_back({after_.int64_at(0), after_.blob_at(1), after_.blob_at(2)});
    after_.reset();
    return !error || failed("Reading stored uplinks");
}

int64_t ServiceDb::outbox_count() { return db_.query_int("SELECT count(*) FROM outbox", 0); }

int64_t ServiceDb::outbox_bytes()
{
    return db_.query_int("SELECT coalesce(sum(length(routing_key) + length(body)), 0) FROM outbox", 0);
}

bool ServiceDb::position_put(const StoredPosition& p)
{
    if (!put_.valid())
        return false;
    about_to_write();
    put_.bind_text(1, p.meter);
    put_.bind_text(2, p.table);
    put_.bind(3, p.last_entry);
    put_.bind(4, p.entries_in_use);
    put_.bind(5, p.capacity);
    if (p.capture_time.empty())
        put_.bind_null(6);
    else
        put_.bind_text(6, p.capture_time);
    return put_.run() || failed("Saving a read position");
}

bool ServiceDb::position_remove(const std::string& meter, const std::string& table)
{
    if (!drop_position_.valid())
        return false;
    about_to_write();
    drop_position_.bind_text(1, meter);
    drop_position_.bind_text(2, table);
    return drop_position_.run() || failed("Removing a read position");
}

bool ServiceDb::positions_remove_meter(const std::string& meter)
{
    if (!drop_meter_.valid())
        return false;
    about_to_write();
    drop_meter_.bind_text(1, meter);
    return drop_meter_.run() || failed("Removing the read positions of a meter");
}

bool ServiceDb::positions_clear()
{
    about_to_write();
    return db_.exec("DELETE FROM read_positions") || failed("Clearing read positions");
}

std::vector<StoredPosition> ServiceDb::positions()
{
    std::vector<StoredPosition> out;
    SqliteStatement s = db_.prepare(
        "SELECT meter, table_obis, last_entry, entries_in_use, capacity, capture_time FROM read_positions");
    while (s.valid() && s.step()) {
        StoredPosition p;
        p.meter = s.text_at(0);
        p.table = s.text_at(1);
        p.last_entry = s.int64_at(2);
        p.entries_in_use = s.int64_at(3);
        p.capacity = s.int64_at(4);
        if (!s.null_at(5))
            p.capture_time = s.text_at(5);
        out.push_back(std::move(p));
    }
    return out;
}

bool ServiceDb::first_due_put(const StoredFirstDue& due)
{
    if (!put_first_due_.valid())
        return false;
    about_to_write();
    put_first_due_.bind_text(1, due.meter);
    put_first_due_.bind_text(2, due.table);
    put_first_due_.bind_text(3, due.due);
    return put_first_due_.run() || failed("Saving the first due time of a table");
}

bool ServiceDb::first_due_remove(const std::string& meter, const std::string& table)
{
    if (!drop_first_due_.valid())
        return false;
    about_to_write();
    drop_first_due_.bind_text(1, meter);
    drop_first_due_.bind_text(2, table);
    return drop_first_due_.run() || failed("Removing the first due time of a table");
}

bool ServiceDb::first_due_remove_meter(const std::string& meter)
{
    if (!drop_meter_first_due_.valid())
        return false;
    about_to_write();
    drop_meter_first_due_.bind_text(1, meter);
    return drop_meter_first_due_.run() || failed("Removing the first due times of a meter");
}

bool ServiceDb::first_due_clear()
{
    about_to_write();
    return db_.exec("DELETE FROM first_due") || failed("Clearing first due times");
}

std::vector<StoredFirstDue> ServiceDb::first_dues()
{
    std::vector<StoredFirstDue> out;
    SqliteStatement s = db_.prepare("SELECT meter, table_obis, due FROM first_due");
    while (s.valid() && s.step())
        out.push_back({s.text_at(0), s.text_at(1), s.text_at(2)});
    return out;
}

bool ServiceDb::runtime_setting_put(const std::string& key, const std::string& value)
{
    if (!put_setting_.valid())
        return false;
    about_to_write();
    put_setting_.bind_text(1, key);
    put_setting_.bind_text(2, value);
    return put_setting_.run() || failed("Saving a setting");
}

std::optional<std::string> ServiceDb::runtime_setting(const std::string& key)
{
    SqliteStatement s = db_.prepare("SELECT value FROM runtime_settings WHERE key = ?1");
    if (!s.valid())
        return std::nullopt;
    s.bind_text(1, key);
    if (!s.step())
        return std::nullopt;
    return s.text_at(0);
}

bool ServiceDb::counter_reserved_end(const std::string& meter, const std::string& key_id, uint64_t& end)
{
    if (!db_.is_open())
        return false;
    SqliteStatement s = db_.prepare("SELECT reserved_end FROM invocation_counters WHERE meter = ?1 AND key_id = ?2");
    if (!s.valid())
        return failed("Reading an invocation counter");
    s.bind_text(1, meter);
    s.bind_text(2, key_id);
    bool error = false;
    end = s.step(&error) ? static_cast<uint64_t>(s.int64_at(0)) : 0;
    return !error || failed("Reading an invocation counter");
}

bool ServiceDb::counter_reserved_ends(std::vector<CounterReservation>& out)
{
    out.clear();
    if (!db_.is_open())
        return false;
    SqliteStatement s = db_.prepare("SELECT meter, key_id, reserved_end FROM invocation_counters");
    if (!s.valid())
        return failed("Reading the invocation counters");
    bool error = false;
    while (s.step(&error))
        out.push_back(CounterReservation{s.text_at(0), s.text_at(1), static_cast<uint64_t>(s.int64_at(2))});
    return !error || failed("Reading the invocation counters");
}

bool ServiceDb::counter_reserve(const std::vector<CounterReservation>& ends)
{
    if (!db_.is_open() || ends.empty())
        return false;
    // A batch in progress is committed first: this write must not wait for the batch's end.
    const bool resume = in_transaction_;
    if (resume) {
        in_transaction_ = false;
        if (!db_.exec("COMMIT")) {
            failed("Commit before reserving invocation counters");
            (void)db_.exec("ROLLBACK");
        }
    }
    // FULL for this one commit: a power cut must not take back a block that may be in use.
    bool ok = db_.exec("PRAGMA synchronous=FULL") && db_.exec("BEGIN IMMEDIATE");
    const bool begun = ok;
    SqliteStatement s = db_.prepare("INSERT INTO invocation_counters (meter, key_id, reserved_end) VALUES (?1, ?2, ?3)"
                                    " ON CONFLICT (meter, key_id) DO UPDATE SET"
                                    " reserved_end = max(reserved_end, excluded.reserved_end)");
    ok = ok && s.valid();
    for (std::size_t i = 0; ok && i < ends.size(); ++i) {
        s.bind_text(1, ends[i].meter);
        s.bind_text(2, ends[i].key_id);
        s.bind(3, static_cast<int64_t>(ends[i].end));
        ok = s.run();
    }
    if (begun) {
        ok = ok && db_.exec("COMMIT");
        if (!ok)
            (void)db_.exec("ROLLBACK");
    }
    if (!ok)
        failed("Reserving invocation counters");
    (void)db_.exec("PRAGMA synchronous=NORMAL");
    if (resume) {
        in_transaction_ = db_.exec("BEGIN IMMEDIATE");
        if (!in_transaction_)
            failed("Begin of a transaction");
    }
    return ok;
}
