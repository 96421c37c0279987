#include "sqlite_db.h"

#include <sqlite3.h>

#include <utility>

SqliteStatement::~SqliteStatement()
{
    if (stmt_ != nullptr)
        sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr))
    , stmt_(std::exchange(o.stmt_, nullptr))
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept
{
    if (this != &o) {
        if (stmt_ != nullptr)
            sqlite3_finalize(stmt_);
        db_ = std::exchange(o.db_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

void SqliteStatement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void SqliteStatement::bind(int index, const QByteArray& blob)
{
    // Zero-length blobs would bind as NULL with a null pointer.
    sqlite3_bind_blob(stmt_, index, blob.isEmpty() ? "" : blob.constData(), blob.size(), SQLITE_TRANSIENT);
}

void SqliteStatement::bind_text(int index, const std::string& text)
{
    sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

bool SqliteStatement::step(bool* error)
{
    if (error != nullptr)
        *error = false;
    if (stmt_ == nullptr) {
        if (error != nullptr)
            *error = true;
        return false;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE && error != nullptr)
        *error = true;
    return false;
}

bool SqliteStatement::run()
{
    bool error = false;
    step(&error);
    reset();
    return !error;
}

void SqliteStatement::reset()
{
    if (stmt_ == nullptr)
        return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int64_t SqliteStatement::int64_at(int column) const { return sqlite3_column_int64(stmt_, column); }

QByteArray SqliteStatement::blob_at(int column) const
{
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? QByteArray() : QByteArray(static_cast<const char*>(data), size);
}

std::string SqliteStatement::text_at(int column) const
{
    const unsigned char* data = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

bool SqliteStatement::null_at(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SqliteDb::~SqliteDb() { close(); }

SqliteDb::OpenResult SqliteDb::open(const QString& path)
{
    close();
    const QByteArray name = path.toUtf8();
    const int rc = sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK)
        return OpenResult::CannotOpen;
    sqlite3_extended_result_codes(db_, 1);
    // The first read of the header tells whether the file is a database at all.
    sqlite3_stmt* probe = nullptr;
    const int prc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
    const int src = prc == SQLITE_OK ? sqlite3_step(probe) : prc;
    sqlite3_finalize(probe);
    if (src == SQLITE_ROW)
        return OpenResult::Ok;
    const int primary = src & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? OpenResult::NotADatabase : OpenResult::CannotOpen;
}

void SqliteDb::close()
{
    if (db_ != nullptr) {
        // Statements are owned by their holders and finalized before this, as members are destroyed
        // in reverse order; close_v2 waits for any left over instead of failing.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool SqliteDb::exec(const char* sql) { return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

SqliteStatement SqliteDb::prepare(const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return {};
    return SqliteStatement(db_, stmt);
}

int64_t SqliteDb::query_int(const char* sql, int64_t fallback)
{
    SqliteStatement s = prepare(sql);
    return s.valid() && s.step() ? s.int64_at(0) : fallback;
}

std::string SqliteDb::query_text(const char* sql)
{
    SqliteStatement s = prepare(sql);
    return s.valid() && s.step() ? s.text_at(0) : std::string();
}

int64_t SqliteDb::last_insert_rowid() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

std::string SqliteDb::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "database not open"; }

int SqliteDb::last_code() const { return db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN; }
