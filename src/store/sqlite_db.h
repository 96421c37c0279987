#pragma once
// A thin owner of one SQLite connection and its prepared statements: no exceptions, every failure
// is a false return with the library's message kept for the log.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& o) noexcept;
    SqliteStatement& operator=(SqliteStatement&& o) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool valid() const { return stmt_ != nullptr; }
    // Parameters count from 1, as in SQL.
    void bind(int index, int64_t value);
    void bind(int index, const QByteArray& blob);
    void bind_text(int index, const std::string& text);
    void bind_null(int index);
    // True while a row is there; `error` tells a failure from the end of the rows.
    bool step(bool* error = nullptr);
    // Runs a statement that returns no rows.
    [[nodiscard]] bool run();
    void reset();

    int64_t int64_at(int column) const;
    QByteArray blob_at(int column) const;
    std::string text_at(int column) const;
    bool null_at(int column) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
public:
    enum class OpenResult { Ok, CannotOpen, NotADatabase };

    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    OpenResult open(const QString& path);
    void close();
    bool is_open() const { return db_ != nullptr; }

    [[nodiscard]] bool exec(const char* sql);
    SqliteStatement prepare(const char* sql);
    // The first column of the first row of `sql`, or `fallback`.
    int64_t query_int(const char* sql, int64_t fallback = -1);
    std::string query_text(const char* sql);
    int64_t last_insert_rowid() const;
    std::string last_error() const;
    // Extended result code of the last failure: tells damage from a full disk.
    int last_code() const;

private:
    sqlite3* db_ = nullptr;
};
