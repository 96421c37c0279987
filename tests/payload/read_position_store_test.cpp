// The read positions: what a change writes to the database at once, what a new store takes back,
// and the old text file that the import reads line by line, refusing what does not fit.
#include "read_position_file.h"
#include "read_position_settings.h"
#include "read_position_store.h"
#include "service_db.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>

namespace {
const QDateTime kTime(QDate(2024, 3, 31), QTime(2, 30, 0), Qt::UTC); // no such local time in Berlin

class ReadPositionStoreTest : public WorkingDirTest {
protected:
    static std::shared_ptr<ServiceDb> open_db()
    {
        auto db = std::make_shared<ServiceDb>(QStringLiteral("service_state.db"));
        EXPECT_EQ(db->open(), ServiceDb::Status::Ok);
        return db;
    }
};
} // namespace

TEST_F(ReadPositionStoreTest, every_change_is_in_the_database_at_once_and_comes_back_in_a_new_store)
{
    ReadPositionStore store(open_db());
    store.put("12345678", "1.0.99.1.0.255", position_at(147, 300, -1));
    store.put("12345678", "0.0.99.98.1.255", position_at(50, 50, 50, kTime));
    store.put("4294967295", "0.0.99.98.9.255", position_at(0, 0, 0));
    store.put("4294967295", "0.0.99.98.2.255", position_at(1, 1, 0));
    store.remove("4294967295", "0.0.99.98.2.255");
    // Read through a second connection while the first is still open, as the sqlite3 tool would.
    ReadPositionStore again(open_db());
    EXPECT_EQ(again.find("12345678", "1.0.99.1.0.255"), position_at(147, 300, -1));
    EXPECT_EQ(again.find("12345678", "0.0.99.98.1.255"), position_at(50, 50, 50, kTime));
    EXPECT_EQ(again.find("4294967295", "0.0.99.98.9.255"), position_at(0, 0, 0));
    EXPECT_FALSE(again.find("4294967295", "0.0.99.98.2.255"));
    EXPECT_FALSE(again.find("12345678", "1.0.98.1.0.255"));

    store.remove_meter("12345678");
    EXPECT_EQ(ReadPositionStore(open_db()).find("12345678", "1.0.99.1.0.255"), std::nullopt);
    store.clear();
    EXPECT_TRUE(open_db()->positions().empty());
}

TEST_F(ReadPositionStoreTest, rows_changed_by_hand_into_something_unusable_are_skipped_with_a_warning)
{
    {
        auto db = open_db();
        ASSERT_TRUE(db->position_put({"777", "1.0.99.1.0.255", 1, 2, 3, ""}));
        ASSERT_TRUE(db->position_put({"12 34", "1.0.99.1.0.255", 1, 2, 3, ""}));
        ASSERT_TRUE(db->position_put({"778", "1.0.99.1.0.255", -1, 2, 3, ""}));
        ASSERT_TRUE(db->position_put({"779", "1.0.99.1.0.255", 1, 1LL << 33, 3, ""}));
        ASSERT_TRUE(db->position_put({"780", "1.0.99.1.0.255", 1, 2, 3, "2024-02-30T10:00:00"}));
    }
    clear_captured_logs();
    ReadPositionStore store(open_db());
    EXPECT_EQ(store.find("777", "1.0.99.1.0.255"), position_at(1, 2, 3));
    EXPECT_FALSE(store.find("778", "1.0.99.1.0.255"));
    EXPECT_FALSE(store.find("780", "1.0.99.1.0.255"));
    EXPECT_TRUE(any_log_contains("WARNING: Read positions. Skipped 4 unusable rows"));
}

TEST_F(ReadPositionStoreTest, unusable_lines_of_the_old_file_are_skipped_and_reported)
{
    const char* const bad[] = {
        "12345678 1.0.99.1.0.255 1 2 3",                      // a field missing
        "12345678 1.0.99.1.0.255 1 2 3 - extra",              // one too many
        "12345678  1.0.99.1.0.255 1 2 3 -",                   // two spaces
        "12a45678 1.0.99.1.0.255 1 2 3 -",                    // meter not a number
        "123456789012 1.0.99.1.0.255 1 2 3 -",                // meter too long
        "12345678 1.0.99.1.0 1 2 3 -",                        // five groups
        "12345678 1.0.99.1.0.256 1 2 3 -",                    // group above 255
        "12345678 1.0.99.1.0.255 -1 2 3 -",                   // negative entry
        "12345678 1.0.99.1.0.255 4294967296 2 3 -",           // beyond 32 bits
        "12345678 1.0.99.1.0.255 1 2 x -",                    // capacity not a number
        "12345678 1.0.99.1.0.255 1 2 3 2024-02-30T10:00:00",  // no such day
        "12345678 1.0.99.1.0.255 1 2 3 2024-03-01 10:00:00",  // split time
        "12345678 1.0.99.1.0.255 1 2 3 2024-3-1T1:00:00",     // not the written form
        "12345678 1.0.99.1.0.255 1 2 3 2024-03-01T24:00:00",  // no such hour
        "12345678 1.0.99.1.0.255 1 2 3 2024-03-01T10:00:60",  // no such second
        "12345678 1.0.99.1.0.255 1 2 3 0000-03-01T10:00:00",  // no year 0
        "12345678 1.0.99.1.0.255 1 2 3 2024-03-01T10:0+:00",  // not a digit
        "12345678 1.0.99.1.0.255 1 2 3 -\x01",
    };
    QByteArray content = "# comment\n\n";
    for (const char* line : bad)
        content += QByteArray(line) + "\n";
    content += "777 0.0.99.98.0.255 5 6 - 2024-03-01T10:00:00\r\n";
    content += "777 0.0.99.98.0.255 9 9 - -\n"; // the same table again: the first one stays
    content += QByteArray(300, '7') + "\n";
    content += QByteArray("\0\0\xff\n", 4);
    content += "777 1.0.99.1.0.255 1 2 3 -"; // no final line break

    std::vector<std::string> problems;
    const ReadPositions positions = parse_read_positions(content, &problems);
    const auto at = [&](const char* m, const char* t) {
        const auto it = positions.find(ReadPositionKey(m, t));
        return it == positions.end() ? std::nullopt : std::optional<ReadPosition>(it->second);
    };
    EXPECT_EQ(at("777", "0.0.99.98.0.255"), position_at(5, 6, -1, QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC)));
    EXPECT_EQ(at("777", "1.0.99.1.0.255"), position_at(1, 2, 3));
    EXPECT_FALSE(at("12345678", "1.0.99.1.0.255"));
    EXPECT_EQ(problems.size(), std::size(bad) + 3);
}

TEST_F(ReadPositionStoreTest, keys_that_do_not_fit_the_database_stay_in_memory_only)
{
    {
        ReadPositionStore store(open_db());
        store.put("12 34", "1.0.99.1.0.255", position_at(1, 1, -1));
        store.put("1", "1.0.99.1.0.255 9 9", position_at(1, 1, -1));
        EXPECT_TRUE(store.find("12 34", "1.0.99.1.0.255"));
    }
    EXPECT_TRUE(open_db()->positions().empty());
}

TEST_F(ReadPositionStoreTest, settings_group_and_its_fallbacks)
{
    struct Case {
        const char* name;
        const char* ini;
        bool enabled;
        const char* file;
        uint32_t max_rows;
        bool warns;
        int save_interval_s;
    };
    const Case cases[] = {
        {"no group", "", true, "read_positions.dat", 48, false, 30},
        {"switched off", "[read_positions]\nenabled=false\n", false, "read_positions.dat", 48, false, 30},
        {"own values", "[read_positions]\nfile=pos.dat\nmax_rows_per_poll=10\n", true, "pos.dat", 10, false, 30},
        {"zero rows", "[read_positions]\nmax_rows_per_poll=0\n", true, "read_positions.dat", 48, true, 30},
        {"rows not a number", "[read_positions]\nmax_rows_per_poll=many\n", true, "read_positions.dat", 48, true, 30},
        {"own interval", "[read_positions]\nsave_interval_s=3600\n", true, "read_positions.dat", 48, false, 3600},
        {"interval zero", "[read_positions]\nsave_interval_s=0\n", true, "read_positions.dat", 48, true, 30},
        {"interval over an hour", "[read_positions]\nsave_interval_s=3601\n", true, "read_positions.dat", 48, true, 30},
        {"interval negative", "[read_positions]\nsave_interval_s=-5\n", true, "read_positions.dat", 48, true, 30},
        {"file elsewhere", "[read_positions]\nfile=../etc/x\n", true, "read_positions.dat", 48, true, 30},
        {"absolute file", "[read_positions]\nfile=/tmp/x\n", true, "read_positions.dat", 48, true, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir_.filePath("settings.ini"));
        {
            QFile file(dir_.filePath("settings.ini"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.ini);
        }
        clear_captured_logs();
        const ReadPositionSettings s = ReadPositionSettings::read();
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.file, c.file);
        EXPECT_EQ(s.max_rows_per_poll, c.max_rows);
        EXPECT_EQ(s.save_interval_s, c.save_interval_s);
        EXPECT_EQ(any_log_contains("WARNING: Read positions. Unusable"), c.warns);
    }
}

TEST_F(ReadPositionStoreTest, a_first_due_time_is_kept_until_the_first_read_and_across_a_restart)
{
    const QDateTime due(QDate(2024, 3, 10), QTime(0, 5), Qt::UTC);
    const char* const kHourTable = "1.0.99.1.0.255";
    const char* const kDayTable = "1.0.98.2.0.255";
    {
        ReadPositionStore store(open_db());
        EXPECT_TRUE(store.note_first_due("12345678", kHourTable, due));
        // The first due time stays the first: later rounds do not move it.
        EXPECT_FALSE(store.note_first_due("12345678", kHourTable, due.addSecs(3600)));
        // A table read before has a position, and no first due time.
        store.put("12345678", kDayTable, position_at(10, 12));
        EXPECT_FALSE(store.note_first_due("12345678", kDayTable, due));
        EXPECT_TRUE(store.note_first_due("87654321", kHourTable, due));
        EXPECT_TRUE(store.note_first_due("87654321", kDayTable, due));
    }
    ReadPositionStore again(open_db());
    EXPECT_EQ(again.first_due("12345678", kHourTable), due);
    EXPECT_EQ(again.first_due("12345678", kDayTable), std::nullopt);
    EXPECT_EQ(again.first_due("87654321", kDayTable), due);
    EXPECT_EQ(again.first_due_count(), 3u);

    again.forget_first_due("12345678", kHourTable);
    again.remove_meter("87654321");
    EXPECT_EQ(again.first_due_count(), 0u);
    EXPECT_TRUE(open_db()->first_dues().empty());

    EXPECT_TRUE(again.note_first_due("12345678", kHourTable, due));
    again.clear();
    EXPECT_TRUE(open_db()->first_dues().empty());
}
