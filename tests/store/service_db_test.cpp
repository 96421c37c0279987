// The service database on real files: what it keeps, and how it meets a file it must not use.
#include "service_db.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {
class ServiceDbTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("service_state.db")); }

    void write_file(const QString& name, const QByteArray& content)
    {
        QFile f(dir_.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // Changes the database as another program would, with the sqlite3 library directly.
    static void run_sql(const QString& path, const char* sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    QTemporaryDir dir_;
};
} // namespace

TEST_F(ServiceDbTest, uplinks_and_positions_outlive_the_connection)
{
    {
        ServiceDb db(path());
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok) << db.error().toStdString();
        ServiceDb::Batch batch(db);
        EXPECT_GT(db.outbox_add("key.1", "first"), 0);
        EXPECT_GT(db.outbox_add("key.2", QByteArray("sec\0ond", 7)), 0);
        EXPECT_GT(db.outbox_add("key.3", ""), 0);
        EXPECT_TRUE(db.position_put({"42", "1.0.99.1.0.255", 10, 12, -1, "2024-03-31T02:30:00"}));
        EXPECT_TRUE(db.position_put({"42", "0.0.99.98.1.255", 3, 3, 100, ""}));
        EXPECT_TRUE(db.position_put({"42", "1.0.99.1.0.255", 12, 12, 4320, "2024-03-31T03:30:00"}));
        EXPECT_TRUE(db.runtime_setting_put("wait_meter_timeout", "30"));
        EXPECT_TRUE(db.runtime_setting_put("wait_meter_timeout", "7"));
    }
    ServiceDb db(path());
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    std::vector<OutboxRow> rows;
    ASSERT_TRUE(db.outbox_after(0, 10, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].routing_key, "key.1");
    EXPECT_EQ(rows[1].body, QByteArray("sec\0ond", 7));
    EXPECT_EQ(rows[2].body, "");
    EXPECT_EQ(db.outbox_count(), 3);
    EXPECT_EQ(db.outbox_bytes(), 5 + 5 + 5 + 7 + 5 + 0);
    EXPECT_TRUE(db.outbox_remove(rows[1].seq));
    ASSERT_TRUE(db.outbox_after(rows[0].seq, 10, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].routing_key, "key.3");

    const std::vector<StoredPosition> positions = db.positions();
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].table, "0.0.99.98.1.255");
    EXPECT_EQ(positions[0].capture_time, "");
    EXPECT_EQ(positions[1].last_entry, 12);
    EXPECT_EQ(positions[1].capacity, 4320);
    EXPECT_EQ(positions[1].capture_time, "2024-03-31T03:30:00");
    EXPECT_TRUE(db.positions_remove_meter("42"));
    EXPECT_TRUE(db.positions().empty());

    EXPECT_EQ(db.runtime_setting("wait_meter_timeout"), std::optional<std::string>("7"));
    EXPECT_EQ(db.runtime_setting("never_set"), std::nullopt);
}

TEST_F(ServiceDbTest, a_database_of_a_newer_schema_is_refused_and_left_untouched)
{
    {
        ServiceDb db(path());
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    }
    run_sql(path(), "PRAGMA user_version=2; CREATE TABLE from_the_future (x);");
    const QByteArray before = [&] {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ServiceDb db(path());
    EXPECT_EQ(db.open(), ServiceDb::Status::NewerSchema);
    EXPECT_TRUE(db.error().contains(QStringLiteral("newer version of the service (schema 2, this one knows 1)")))
        << db.error().toStdString();
    EXPECT_FALSE(db.is_open());
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

TEST_F(ServiceDbTest, a_damaged_database_is_set_aside_and_a_fresh_one_started)
{
    struct Case {
        const char* name;
        QByteArray content;
    };
    // Not a database at all, and a database header followed by garbage pages.
    QByteArray torn("SQLite format 3\0", 16);
    torn += QByteArray(84, '\0');
    torn[16] = 0x10; // page size 4096
    torn[17] = 0x00;
    torn += QByteArray(3 * 4096, '\x5a');
    const std::vector<Case> cases = {{"garbage", QByteArray(8192, 'x')}, {"torn-pages", torn}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("service_state.db"));
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        ServiceDb db(file);
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok) << db.error().toStdString();
        ASSERT_FALSE(db.set_aside().isEmpty());
        EXPECT_TRUE(db.set_aside().startsWith(file + QStringLiteral(".damaged-")));
        QFile kept(db.set_aside());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.content) << "the damaged file is kept as it was";
        EXPECT_GT(db.outbox_add("k", "b"), 0) << "the fresh database works";
    }
}

TEST_F(ServiceDbTest, a_read_only_working_directory_is_a_clear_error)
{
    // Root may write anywhere; the check is run as an unprivileged user in a child process.
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0555), 0);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            ServiceDb db(path());
            const bool refused = db.open() == ServiceDb::Status::CannotOpen
                                 && db.error().contains(QStringLiteral("is not writable"))
                                 && db.error().contains(dir_.path());
            ::_exit(refused && !QFile::exists(path()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
}

TEST_F(ServiceDbTest, nested_batches_are_one_transaction)
{
    ServiceDb db(path());
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    {
        ServiceDb::Batch outer(db);
        {
            ServiceDb::Batch inner(db);
            EXPECT_GT(db.outbox_add("k", "1"), 0);
        }
        // Another connection sees nothing until the outermost batch ends.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &other), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM outbox", -1, &count, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(count, 0), 0);
        sqlite3_finalize(count);
        sqlite3_close(other);
        EXPECT_GT(db.outbox_add("k", "2"), 0);
    }
    EXPECT_EQ(db.outbox_count(), 2);
}

TEST_F(ServiceDbTest, invocation_counter_reservations_only_grow_and_outlive_the_connection)
{
    {
        ServiceDb db(path());
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
        uint64_t end = 99;
        ASSERT_TRUE(db.counter_reserved_end("31000002", "0123456789ABCDEF", end));
        EXPECT_EQ(end, 0u);  // never reserved
        ASSERT_TRUE(db.counter_reserve("31000002", "0123456789ABCDEF", 10001));
        ASSERT_TRUE(db.counter_reserve("31000002", "0123456789ABCDEF", 5000));  // never lowered
        ASSERT_TRUE(db.counter_reserve("31000002", "FEDCBA9876543210", 7));     // another key
        // Inside a batch the reservation is committed at once, and the batch goes on.
        ServiceDb::Batch batch(db);
        ASSERT_TRUE(db.counter_reserve("31000001", "0123456789ABCDEF", 20001));
        EXPECT_GT(db.outbox_add("key", "body"), 0);
        // Several meters in one commit, none of them lowered.
        ASSERT_TRUE(db.counter_reserve({{"31000004", "0123456789ABCDEF", 30001},
                                        {"31000002", "0123456789ABCDEF", 9000},
                                        {"31000002", "FEDCBA9876543210", 8}}));
        EXPECT_GT(db.outbox_add("key", "body 2"), 0);
    }
    ServiceDb db(path());
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    struct Case {
        const char* meter;
        const char* key;
        uint64_t end;
    };
    std::vector<CounterReservation> all;
    ASSERT_TRUE(db.counter_reserved_ends(all));
    EXPECT_EQ(all.size(), 4u);
    for (const Case& c : {Case{"31000002", "0123456789ABCDEF", 10001}, Case{"31000002", "FEDCBA9876543210", 8},
                          Case{"31000001", "0123456789ABCDEF", 20001}, Case{"31000004", "0123456789ABCDEF", 30001},
                          Case{"31000003", "0123456789ABCDEF", 0}}) {
        SCOPED_TRACE(std::string(c.meter) + " " + c.key);
        uint64_t end = 0;
        ASSERT_TRUE(db.counter_reserved_end(c.meter, c.key, end));
        EXPECT_EQ(end, c.end);
        const auto listed = std::find_if(all.begin(), all.end(), [&c](const CounterReservation& r) {
            return r.meter == c.meter && r.key_id == c.key;
        });
        EXPECT_EQ(listed == all.end() ? 0 : listed->end, c.end);
    }
    EXPECT_EQ(db.outbox_count(), 2);
}
