// The one-time import of the files earlier versions kept: everything sound goes into the database,
// a torn or damaged end is skipped and logged, and the old files stay beside it renamed.
#include "legacy_import.h"
#include "log_lines.h"
#include "outbox_store.h"
#include "service_db.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace {
class LegacyImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_log_line_capture(true);
        captured_log_lines().clear();
        ASSERT_EQ(db_.open(), ServiceDb::Status::Ok);
    }

    QString path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)); }

    // An outbox file as the earlier version wrote it: `count` messages, the first `removed` confirmed.
    void write_old_outbox(int count, int removed)
    {
        OutboxStore store(path("uplink_outbox.dat"));
        std::deque<OutboxStore::Record> live;
        ASSERT_TRUE(store.open(live));
        for (int i = 0; i < count; ++i) {
            OutboxStore::Record r;
            ASSERT_TRUE(store.append("key." + QByteArray::number(i), "body " + QByteArray::number(i), r));
        }
        if (removed > 0)
            store.remove_up_to(static_cast<quint64>(removed));
        ASSERT_TRUE(store.sync());
    }

    void write(const char* name, const QByteArray& content, bool append = false)
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    QList<QByteArray> uplinks()
    {
        std::vector<OutboxRow> rows;
        EXPECT_TRUE(db_.outbox_after(0, 1000, rows));
        QList<QByteArray> out;
        for (const OutboxRow& r : rows)
            out.append(r.routing_key + '|' + r.body);
        return out;
    }

    static bool logged(const std::string& prefix)
    {
        const auto& lines = captured_log_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    QTemporaryDir dir_;
    ServiceDb db_{dir_.filePath(QStringLiteral("service_state.db"))};
};
} // namespace

TEST_F(LegacyImportTest, every_undelivered_uplink_and_every_position_is_imported_once)
{
    write_old_outbox(4, 1);
    write("read_positions.dat", "# read positions: meter table last_entry entries_in_use capacity last_capture_time\n"
                                "42 0.0.99.98.1.255 50 50 50 2024-03-31T02:30:00\n"
                                "42 1.0.99.1.0.255 147 300 - -\n");
    const LegacyImportResult result = import_legacy_files(db_, path("uplink_outbox.dat"), path("read_positions.dat"));
    EXPECT_EQ(result.uplinks, 3);
    EXPECT_EQ(result.positions, 2);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_EQ(uplinks(), (QList<QByteArray>{"key.1|body 1", "key.2|body 2", "key.3|body 3"}));
    const std::vector<StoredPosition> positions = db_.positions();
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].capture_time, "2024-03-31T02:30:00");
    EXPECT_EQ(positions[1].last_entry, 147);
    EXPECT_EQ(positions[1].capacity, -1);

    EXPECT_FALSE(QFile::exists(path("uplink_outbox.dat")));
    EXPECT_FALSE(QFile::exists(path("read_positions.dat")));
    EXPECT_TRUE(QFile::exists(path("uplink_outbox.dat.imported")));
    EXPECT_TRUE(QFile::exists(path("read_positions.dat.imported")));
    const LegacyImportResult again = import_legacy_files(db_, path("uplink_outbox.dat"), path("read_positions.dat"));
    EXPECT_EQ(again.uplinks + again.positions, 0);
    EXPECT_EQ(uplinks().size(), 3);
}

TEST_F(LegacyImportTest, a_torn_last_record_is_skipped_and_the_rest_imported)
{
    write_old_outbox(3, 0);
    // A fourth record cut short by a crash mid-write: a header promising more than is there.
    write("uplink_outbox.dat", QByteArray("\x40\x00\x00\x00\x11\x22\x33\x44M\x04", 10), true);
    write("read_positions.dat", "42 1.0.99.1.0.255 147 300 - -\n"
                                "42 0.0.99.98.1.255 50 50 50 2024-03-31T0");
    const LegacyImportResult result = import_legacy_files(db_, path("uplink_outbox.dat"), path("read_positions.dat"));
    EXPECT_EQ(uplinks(), (QList<QByteArray>{"key.0|body 0", "key.1|body 1", "key.2|body 2"}));
    EXPECT_EQ(result.positions, 1);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_TRUE(logged("WARNING: Outbox. Damaged or incomplete record"));
    EXPECT_TRUE(logged("WARNING: Import. Skipped"));
    EXPECT_TRUE(QFile::exists(path("uplink_outbox.dat.imported")));
    EXPECT_TRUE(QFile::exists(path("read_positions.dat.imported")));
}
