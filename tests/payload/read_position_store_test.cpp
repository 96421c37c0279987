// The read positions file: what a save writes, what a load takes back, and what it refuses.
#include "read_position_file.h"
#include "read_position_settings.h"
#include "read_position_store.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>

namespace {
const QDateTime kTime(QDate(2024, 3, 31), QTime(2, 30, 0), Qt::UTC); // no such local time in Berlin

class ReadPositionStoreTest : public WorkingDirTest {
protected:
    // Runs the event loop for a while, so that any timer due by then has fired.
    static void run_events_for(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    static bool wait_until_saved(const ReadPositionStore& store)
    {
        QDeadlineTimer deadline(30000);
        while (store.dirty() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !store.dirty();
    }

    void write(const QByteArray& content)
    {
        QFile file(dir_.filePath("read_positions.dat"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
};
} // namespace

TEST_F(ReadPositionStoreTest, saved_positions_come_back_in_a_new_store)
{
    {
        ReadPositionStore store("read_positions.dat");
        store.put("12345678", "1.0.99.1.0.255", position_at(147, 300, -1));
        store.put("12345678", "0.0.99.98.1.255", position_at(50, 50, 50, kTime));
        store.put("4294967295", "0.0.99.98.9.255", position_at(0, 0, 0));
        EXPECT_TRUE(store.save());
        EXPECT_FALSE(store.dirty());
    }
    EXPECT_EQ(read_file("read_positions.dat"),
              "# read positions: meter table last_entry entries_in_use capacity last_capture_time\n"
              "12345678 0.0.99.98.1.255 50 50 50 2024-03-31T02:30:00\n"
              "12345678 1.0.99.1.0.255 147 300 - -\n"
              "4294967295 0.0.99.98.9.255 0 0 0 -\n");
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    EXPECT_EQ(QFile::permissions(dir_.filePath("read_positions.dat")) & others, QFile::Permissions());

    ReadPositionStore again("read_positions.dat");
    EXPECT_EQ(again.find("12345678", "1.0.99.1.0.255"), position_at(147, 300, -1));
    EXPECT_EQ(again.find("12345678", "0.0.99.98.1.255"), position_at(50, 50, 50, kTime));
    EXPECT_EQ(again.find("4294967295", "0.0.99.98.9.255"), position_at(0, 0, 0));
    EXPECT_FALSE(again.find("12345678", "1.0.98.1.0.255"));
    EXPECT_FALSE(again.dirty());
}

TEST_F(ReadPositionStoreTest, changes_are_written_once_by_the_timer_and_at_destruction)
{
    {
        ReadPositionStore store("read_positions.dat", 50);
        for (uint32_t entry = 1; entry <= 100; ++entry)
            store.put("1", "1.0.99.1.0.255", position_at(entry, 100, -1));
        EXPECT_TRUE(store.dirty());
        EXPECT_FALSE(QFile::exists(dir_.filePath("read_positions.dat"))) << "no write per change";
        EXPECT_TRUE(wait_until_saved(store));
        EXPECT_TRUE(read_file("read_positions.dat").contains("1 1.0.99.1.0.255 100 100 - -\n"));

        store.put("1", "1.0.99.1.0.255", position_at(101, 101, -1)); // pending when the store goes
    }
    EXPECT_TRUE(read_file("read_positions.dat").contains("1 1.0.99.1.0.255 101 101 - -\n"));
}

TEST_F(ReadPositionStoreTest, a_change_to_a_known_table_waits_for_the_interval_and_a_new_table_does_not)
{
    write("1 1.0.99.1.0.255 5 5 - -\n");
    {
        ReadPositionStore store("read_positions.dat", 3600 * 1000, 50);
        store.put("1", "1.0.99.1.0.255", position_at(6, 6, -1));
        run_events_for(300);
        EXPECT_TRUE(store.dirty());
        EXPECT_EQ(read_file("read_positions.dat"), "1 1.0.99.1.0.255 5 5 - -\n") << "written before the interval";

        // Lost, a new table's first position would start it afresh and skip rows: it goes soon,
        // together with what else is pending.
        store.put("2", "0.0.99.98.1.255", position_at(3, 3, -1));
        EXPECT_TRUE(wait_until_saved(store));
        EXPECT_TRUE(read_file("read_positions.dat").contains("1 1.0.99.1.0.255 6 6 - -\n"));
        EXPECT_TRUE(read_file("read_positions.dat").contains("2 0.0.99.98.1.255 3 3 - -\n"));

        store.put("1", "1.0.99.1.0.255", position_at(7, 7, -1));
        store.remove("2", "0.0.99.98.1.255");
        run_events_for(300);
        EXPECT_TRUE(store.dirty());
        EXPECT_TRUE(read_file("read_positions.dat").contains("1 1.0.99.1.0.255 6 6 - -\n"));
    }
    EXPECT_EQ(read_file("read_positions.dat"),
              "# read positions: meter table last_entry entries_in_use capacity last_capture_time\n"
              "1 1.0.99.1.0.255 7 7 - -\n");
}

TEST_F(ReadPositionStoreTest, a_change_to_a_known_table_is_written_once_the_interval_has_passed)
{
    write("1 1.0.99.1.0.255 5 5 - -\n");
    ReadPositionStore store("read_positions.dat", 100);
    store.put("1", "1.0.99.1.0.255", position_at(6, 6, -1));
    EXPECT_EQ(read_file("read_positions.dat"), "1 1.0.99.1.0.255 5 5 - -\n") << "written at the change";
    EXPECT_TRUE(wait_until_saved(store));
    EXPECT_TRUE(read_file("read_positions.dat").contains("1 1.0.99.1.0.255 6 6 - -\n"));
}

TEST_F(ReadPositionStoreTest, unusable_lines_are_skipped_with_a_warning)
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
    write(content);

    clear_captured_logs();
    ReadPositionStore store("read_positions.dat");
    EXPECT_EQ(store.find("777", "0.0.99.98.0.255"),
              position_at(5, 6, -1, QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC)));
    EXPECT_EQ(store.find("777", "1.0.99.1.0.255"), position_at(1, 2, 3));
    EXPECT_FALSE(store.find("12345678", "1.0.99.1.0.255"));
    int warnings = 0;
    for (const std::string& line : captured_logs())
        warnings += line.rfind("WARNING: Read positions. Skipped", 0) == 0;
    EXPECT_EQ(warnings, static_cast<int>(std::size(bad)) + 3);
}

TEST_F(ReadPositionStoreTest, a_failed_save_keeps_the_change_pending_and_the_old_file)
{
    ReadPositionStore store(dir_.filePath("missing/read_positions.dat"));
    store.put("1", "1.0.99.1.0.255", position_at(1, 1, -1));
    clear_captured_logs();
    EXPECT_FALSE(store.save());
    EXPECT_TRUE(store.dirty());
    EXPECT_TRUE(any_log_contains("WARNING: Read positions. Can't save"));
}

TEST_F(ReadPositionStoreTest, keys_that_do_not_fit_the_file_stay_in_memory_only)
{
    {
        ReadPositionStore store("read_positions.dat");
        store.put("12 34", "1.0.99.1.0.255", position_at(1, 1, -1));
        store.put("1", "1.0.99.1.0.255 9 9", position_at(1, 1, -1));
        EXPECT_TRUE(store.find("12 34", "1.0.99.1.0.255"));
        EXPECT_TRUE(store.save());
    }
    EXPECT_EQ(ReadPositionStore("read_positions.dat").find("1", "1.0.99.1.0.255"), std::nullopt);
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
