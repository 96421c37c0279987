// New keys for a ciphered meter by "set_tasks": wrapped under the master key, they are in force in
// the meter and in the gray list once the meter confirmed them, and appear in no log and no reply. A
// refused transfer changes nothing.
#include "command_fixture.h"

#include <gtest/gtest.h>

namespace {
constexpr uint32_t kMeter = 31000002;
const char kOldGuek[] = "000102030405060708090A0B0C0D0E0F";
const char kOldAk[] = "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";
const char kMaster[] = "00112233445566778899AABBCCDDEEFF";
const char kNewGuek[] = "5A5B5C5D5E5F606162636465666768A1";
const char kNewAk[] = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
const char kOtherMaster[] = "FFEEDDCCBBAA99887766554433221100";
const QByteArray kClockRead = "GET 8 0.0.1.0.0.255 attr 2";
const QByteArray kTransfer = "ACTION 64 0.0.43.0.0.255 method 2";

QJsonObject script_of(const char* service, int class_id, int index, const char* obis, int id)
{
    return QJsonObject{{"service_id", service}, {"class_id", class_id}, {"index", index}, {"obis", obis}, {"script_id", id}};
}

// Method 2 of the security setup object with both new keys, each behind its key id.
QJsonObject key_transfer_script()
{
    QJsonObject transfer = script_of("method", 64, 2, "0.0.43.0.0.255", 1);
    transfer.insert("value", QJsonObject{{"var_type", 9}, {"hex", QString("00") + kNewGuek + "02" + kNewAk}});
    return transfer;
}

// The hour profile's capture objects, then its rows of 06:00 to 08:00 by range.
QJsonArray hour_rows_scripts()
{
    QJsonObject read = script_of("get", 7, 2, "1.0.99.1.0.255", 5);
    read.insert("range_descriptor",
                QJsonObject{{"from_value", QJsonObject{{"var_type", 25}, {"val", "2026-12-15T06:00:00"}}},
                            {"to_value", QJsonObject{{"var_type", 25}, {"val", "2026-12-15T08:00:00"}}},
                            {"capture_object_definitions", QJsonArray{}}});
    return QJsonArray{script_of("get", 7, 3, "1.0.99.1.0.255", 4), read};
}

bool shows_a_key(const QByteArray& text, QByteArray* which = nullptr)
{
    const QByteArray upper = text.toUpper();
    for (const char* key : {kOldGuek, kOldAk, kMaster, kNewGuek, kNewAk}) {
        const QByteArray hex(key);
        // Also as a frame dump would space the bytes.
        QByteArray spaced;
        for (int i = 0; i < 12; i += 2)
            spaced += hex.mid(i, 2) + ' ';
        if (upper.contains(hex) || upper.contains(spaced.trimmed())) {
            if (which != nullptr)
                *which = hex;
            return true;
        }
    }
    return false;
}
} // namespace

class KeyChangeEndToEndTest : public CommandEndToEndTest {
protected:
    void SetUp() override
    {
        CommandEndToEndTest::SetUp();
        start_ = QDateTime(QDate(2026, 12, 15), QTime(10, 20), Qt::UTC);
    }

    void start_ciphered_meter()
    {
        write_keys("meter_keys", kOldGuek, kOldAk, kMaster);
        const QJsonArray fleet{QJsonObject{{"number", static_cast<qint64>(kMeter)},
                                           {"auth", "high_gmac"},
                                           {"security", "authenticated_encrypted"}}};
        ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet}, {"key_file", path("meter_keys")}}));
        ASSERT_EQ(gray_list_value(kMeter, "master_key").toUpper(), kMaster) << read_file("gray_list.xml").constData();
    }

    void write_keys(const QString& name, const char* guek, const char* ak, const char* master = nullptr)
    {
        QByteArray text = QByteArray("block_cipher_key=") + guek + "\nauthentication_key=" + ak + "\n";
        if (master != nullptr)
            text += QByteArray("master_key=") + master + "\n";
        ASSERT_TRUE(write_file(path(name), text));
        QFile::setPermissions(path(name), QFile::ReadOwner | QFile::WriteOwner);
    }

    // The clock of the meter read by the field tool with the keys of `key_file`, under a system
    // title of its own (the meter keeps the service's counters apart from the tool's).
    bool meter_read_with(const QString& key_file)
    {
        QProcess reader;
        reader.start(METER_READ_BINARY,
                     {"--host", "127.0.0.1", "--port", gray_list_value(kMeter, "port"), "--meter",
                      QString::number(kMeter), "--auth", "high_gmac", "--security", "authenticated_encrypted",
                      "--key-file", path(key_file), "--system-title", "4D52454144000001", "--counter-db",
                      path(key_file + ".db"), "--timeout", "10", "8:0.0.1.0.0.255:2"});
        if (!reader.waitForFinished(90000)) {
            reader.kill();
            reader.waitForFinished(10000);
            return false;
        }
        read_output_ += reader.readAllStandardOutput() + reader.readAllStandardError();
        return reader.exitCode() == 0 && read_output_.contains("8:0.0.1.0.0.255:2: ");
    }

    QByteArray replies_;      // every command reply, to look for keys in
    QByteArray read_output_;  // what meter_read printed
};

TEST_F(KeyChangeEndToEndTest, new_keys_by_set_tasks_are_in_force_in_meter_and_gray_list_and_shown_nowhere)
{
    ASSERT_NO_FATAL_FAILURE(start_ciphered_meter());
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service("[uspd_params]\nsystem_title=4B4B4B0000000001\n"));
    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();

    // The clock read in the same session, after the confirmation, already goes under the new keys;
    // the hour rows are read in a session of their own, a minute later.
    const QJsonArray tasks{task_json(1, kMeter, QJsonArray{key_transfer_script(), script_of("get", 8, 2, "0.0.1.0.0.255", 3)},
                                     minute_ahead()),
                           task_json(2, kMeter, hour_rows_scripts(), minute_ahead(2))};
    const CommandReply set = send_command("set_tasks", QJsonObject{{"data", QJsonObject{{"meters_tasks", tasks}}}});
    replies_ += set.output;
    ASSERT_TRUE(set.reply.value("data").toObject().value("result").toBool()) << set.output.constData();

    const auto seconds = [](int hour) {
        return static_cast<uint32_t>(QDateTime(QDate(2026, 12, 15), QTime(hour, 0), Qt::UTC).toSecsSinceEpoch()) + 10800;
    };
    const std::set<uint32_t> wanted{seconds(6), seconds(7), seconds(8)};
    const bool delivered = wait_until(
        [&] {
            read_uplinks();
            return hour_row_times(kMeter) == wanted;
        },
        kWaitMs);
    ASSERT_TRUE(delivered) << diagnostics();

    const QList<QByteArray> lines = lines_about(read_file("simulator.out"), kMeter);
    const int transfer = index_of(lines, kTransfer);
    ASSERT_GE(transfer, 0) << diagnostics();
    EXPECT_TRUE(lines[transfer].contains("-> ok")) << lines[transfer].constData();
    const int clock = index_of(lines, kClockRead, transfer);
    ASSERT_GT(clock, transfer) << diagnostics();
    EXPECT_TRUE(lines[clock].contains("-> 18 bytes")) << lines[clock].constData();
    EXPECT_EQ(index_of(lines, "refused"), -1) << diagnostics();
    EXPECT_TRUE(service_log_contains("Change keys for meter " + QByteArray::number(kMeter) + " success."))
        << diagnostics();

    // The gray list holds the new keys, and the master key as it was.
    EXPECT_EQ(gray_list_value(kMeter, "block_cipher_key").toUpper(), kNewGuek);
    EXPECT_EQ(gray_list_value(kMeter, "authentication_key").toUpper(), kNewAk);
    EXPECT_EQ(gray_list_value(kMeter, "master_key").toUpper(), kMaster);
    EXPECT_EQ(QFile::permissions(path("gray_list.xml")) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // The meter takes only the new keys.
    write_keys("new_keys", kNewGuek, kNewAk);
    EXPECT_TRUE(meter_read_with("new_keys")) << read_output_.constData();
    EXPECT_FALSE(meter_read_with("meter_keys")) << read_output_.constData();

    // A reply names the new keys hidden, no reply or log shows them.
    const CommandReply listed = send_command("get_tasks");
    replies_ += listed.output;
    EXPECT_TRUE(listed.output.contains("hidden")) << listed.output.constData();
    QByteArray key;
    EXPECT_FALSE(shows_a_key(replies_, &key)) << key.constData();
    EXPECT_FALSE(shows_a_key(read_file("service.out"), &key)) << key.constData();
    EXPECT_FALSE(shows_a_key(read_file("simulator.out"), &key)) << key.constData();
}

TEST_F(KeyChangeEndToEndTest, a_refused_key_transfer_changes_nothing_and_the_task_status_says_so)
{
    ASSERT_NO_FATAL_FAILURE(start_ciphered_meter());
    // The service wraps the keys under a master key the meter does not have.
    QByteArray gray_list = read_file("gray_list.xml");
    const QByteArray master = gray_list_value(kMeter, "master_key").toLatin1();
    gray_list.replace(master, kOtherMaster);
    ASSERT_TRUE(write_file(path("gray_list.xml"), gray_list));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service("[uspd_params]\nsystem_title=4B4B4B0000000001\n"));
    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();

    const QJsonArray tasks{task_json(1, kMeter, QJsonArray{key_transfer_script()}, minute_ahead()),
                           task_json(2, kMeter, hour_rows_scripts(), minute_ahead(2))};
    const CommandReply set = send_command("set_tasks", QJsonObject{{"data", QJsonObject{{"meters_tasks", tasks}}}});
    ASSERT_TRUE(set.reply.value("data").toObject().value("result").toBool()) << set.output.constData();

    // The next session, with the old keys, still reads rows.
    const bool delivered = wait_until(
        [&] {
            read_uplinks();
            return hour_row_times(kMeter).size() == 3;
        },
        kWaitMs);
    ASSERT_TRUE(delivered) << diagnostics();
    const QList<QByteArray> lines = lines_about(read_file("simulator.out"), kMeter);
    const int transfer = index_of(lines, kTransfer);
    ASSERT_GE(transfer, 0) << diagnostics();
    EXPECT_FALSE(lines[transfer].contains("-> ok")) << lines[transfer].constData();
    EXPECT_TRUE(service_log_contains("Change keys for meter " + QByteArray::number(kMeter) + " failed"))
        << diagnostics();
    EXPECT_TRUE(service_log_contains("Meter " + QByteArray::number(kMeter) + " of task_id 1 ended with status"))
        << diagnostics();
    EXPECT_EQ(gray_list_value(kMeter, "block_cipher_key").toUpper(), kOldGuek);
    EXPECT_EQ(gray_list_value(kMeter, "authentication_key").toUpper(), kOldAk);
    EXPECT_TRUE(meter_read_with("meter_keys")) << read_output_.constData();
    QByteArray key;
    EXPECT_FALSE(shows_a_key(read_file("service.out"), &key)) << key.constData();
}
