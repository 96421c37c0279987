// Commands through the operator's client that change what the service polls: a relay task, a meter
// added to the gray list, a change of a meter's high-level password.
#include "command_fixture.h"
#include "enums.h"

#include <gtest/gtest.h>

#include <set>

// A task set by command opens the relay at its time; the relay status command reports the run.
TEST_F(CommandEndToEndTest, a_relay_task_set_by_command_opens_the_relay_and_its_status_is_reported)
{
    start_ = QDateTime(QDate(2026, 12, 15), QTime(10, 20), Qt::UTC);
    const uint32_t meter = 31000002;
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet_of({31000001, meter})}}));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();
    ASSERT_TRUE(read_meter(meter, {"70:0.0.96.3.10.255:2"}).contains(": true")) << "the relay starts closed";

    const QJsonArray disconnect{QJsonObject{
        {"service_id", "method"}, {"class_id", 70}, {"index", 1}, {"obis", "0.0.96.3.10.255"}, {"script_id", 0}}};
    ASSERT_NO_FATAL_FAILURE(set_tasks(QJsonArray{task_json(7, meter, disconnect, minute_ahead())}));

    const QByteArray action = "ACTION 70 0.0.96.3.10.255 method 1";
    ASSERT_TRUE(wait_until(
        [&] {
            const QList<QByteArray> lines = lines_about(read_file("simulator.out"), meter);
            const int at = index_of(lines, action);
            return at >= 0 && lines[at].contains("-> ok");
        },
        kWaitMs))
        << diagnostics();

    // The run is recorded once the meter is let go.
    QJsonArray statuses;
    const bool reported = wait_until(
        [&] {
            const CommandReply r = send_command("get_relay_execute_status");
            statuses = r.reply.value("data").toObject().value("relay_execute_status").toArray();
            for (const QJsonValue& v : statuses) {
                const QJsonObject s = v.toObject();
                if (s.value("task_id").toInt() == 7 && s.value("meter_id").toString() == QString::number(meter)
                    && s.value("status").toInt() == static_cast<int>(Status_execute_task::done))
                    return true;
            }
            return false;
        },
        kWaitMs);
    EXPECT_TRUE(reported) << QJsonDocument(statuses).toJson().constData() << diagnostics();
    for (const QJsonValue& v : statuses)
        EXPECT_NE(v.toObject().value("end_execute_task").toString(), "0");

    EXPECT_TRUE(read_meter(meter, {"70:0.0.96.3.10.255:2"}).contains(": false")) << "the relay is open";
    EXPECT_EQ(index_of(lines_about(read_file("simulator.out"), 31000001), "ACTION"), -1)
        << "only the task's meter is switched";
}

// A meter added by command is polled at the next hourly read, with the ones already listed.
TEST_F(CommandEndToEndTest, a_meter_added_by_set_gray_list_is_polled_at_the_next_execution_time)
{
    start_ = QDateTime(QDate(2026, 12, 15), QTime(10, 2), Qt::UTC);
    const uint32_t listed = 31000001;
    const uint32_t added = 31000002;
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet_of({listed, added})}}, "sim_gray_list.xml"));
    // The service starts with the first meter only.
    QByteArray gray_list;
    for (const QByteArray& line : read_file("sim_gray_list.xml").split('\n')) {
        if (!line.contains("meter_id=\"" + QByteArray::number(added) + "\""))
            gray_list += line + '\n';
    }
    ASSERT_TRUE(write_file(path("gray_list.xml"), gray_list));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();

    const QJsonObject entry{
        {"modem_id", static_cast<qint64>(added)},
        {"password", gray_list_value(added, "password", "sim_gray_list.xml")},
        {"meter_address", gray_list_value(added, "meter_address", "sim_gray_list.xml").toInt()},
        {"ip", "127.0.0.1"},
        {"port", gray_list_value(added, "port", "sim_gray_list.xml").toInt()}};
    const CommandReply r = send_command(
        "set_gray_list", QJsonObject{{"data", QJsonObject{{"gray_list_meters", QJsonArray{entry}}}}});
    ASSERT_EQ(r.exit_code, 0) << r.output.constData() << diagnostics();
    ASSERT_TRUE(r.reply.value("data").toObject().value("result").toBool()) << r.output.constData();
    EXPECT_EQ(gray_list_value(added, "port"), gray_list_value(added, "port", "sim_gray_list.xml"));
    EXPECT_EQ(gray_list_value(listed, "port"), gray_list_value(listed, "port", "sim_gray_list.xml"));
    ASSERT_LT(service_now().time(), QTime(10, 4, 50)) << "the command came too late to show the next poll";

    const bool polled = wait_until(
        [&] {
            read_uplinks();
            return every_meter_sent("hour profile", 2, {listed, added});
        },
        kWaitMs);
    EXPECT_TRUE(polled) << uplinks_.size() << " uplinks\n" << diagnostics();
    EXPECT_TRUE(service_log_contains("Gray list changed"));
}

// A password change task changes the secret in the meter and in gray_list.xml; the next task logs in
// with the new one.
TEST_F(CommandEndToEndTest, a_high_password_change_task_changes_meter_and_gray_list_and_the_next_poll_uses_it)
{
    start_ = QDateTime(QDate(2026, 12, 15), QTime(10, 20), Qt::UTC);
    const uint32_t meter = 31000001;
    // Not a number: the secret passes through meters_tasks.xml as the bytes that were sent.
    const QByteArray new_password = "Nw-secret-77";
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet_of({meter})}}));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();

    const QJsonArray change{QJsonObject{{"service_id", "method"},
                                        {"class_id", 15},
                                        {"index", 2},
                                        {"obis", "0.0.40.0.3.255"},
                                        {"script_id", 0},
                                        {"value", QJsonObject{{"var_type", 9}, {"val", QString(new_password)}}}}};
    const QJsonArray read_clock{QJsonObject{
        {"service_id", "get"}, {"class_id", 8}, {"index", 2}, {"obis", "0.0.1.0.0.255"}, {"script_id", 0}}};
    ASSERT_NO_FATAL_FAILURE(
        set_tasks(QJsonArray{task_json(1, meter, change, minute_ahead()), task_json(2, meter, read_clock, minute_ahead(2))}));

    const QByteArray method = "ACTION 15 0.0.40.0.3.255 method 2";
    const bool done = wait_until(
        [&] {
            const QList<QByteArray> lines = lines_about(read_file("simulator.out"), meter);
            const int changed = index_of(lines, method);
            return changed >= 0 && index_of(lines, "GET 8 0.0.1.0.0.255 attr 2", changed) >= 0;
        },
        kWaitMs);
    ASSERT_TRUE(done) << diagnostics();

    const QList<QByteArray> lines = lines_about(read_file("simulator.out"), meter);
    const int changed = index_of(lines, method);
    EXPECT_TRUE(lines[changed].contains("-> ok")) << lines[changed].constData();
    EXPECT_FALSE(lines[changed].contains(new_password)) << "the secret is not logged";
    // The clock task's association after the change passed with the new secret.
    const int next_login = index_of(lines, "pass 3 accepted", changed);
    EXPECT_GT(next_login, changed) << diagnostics();
    EXPECT_LT(next_login, index_of(lines, "GET 8 0.0.1.0.0.255 attr 2", changed));
    EXPECT_EQ(index_of(lines, "fail"), -1) << diagnostics();

    EXPECT_TRUE(service_log_contains("Change high password for meter " + QByteArray::number(meter) + " success."))
        << diagnostics();
    EXPECT_EQ(gray_list_value(meter, "password"), QString(new_password));
    EXPECT_FALSE(service_log_contains(new_password)) << "the password is not logged";
    // The meter itself now takes the new secret.
    ASSERT_TRUE(write_file(path("new_password"), new_password + '\n'));
    QFile::setPermissions(path("new_password"), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_TRUE(read_meter(meter, {"8:0.0.1.0.0.255:2"}, "new_password").contains("8:0.0.1.0.0.255:2: "))
        << read_meter(meter, {"8:0.0.1.0.0.255:2"}, "new_password").constData();
    // ... and no longer the old one.
    EXPECT_FALSE(read_meter(meter, {"8:0.0.1.0.0.255:2"}).contains("8:0.0.1.0.0.255:2: "));
    EXPECT_FALSE(read_file("service.out").contains(new_password)) << "no frame dump shows the secret";
}

// A range read set by command asks the meter for exactly the rows between its two date-times.
TEST_F(CommandEndToEndTest, a_range_read_set_by_command_delivers_exactly_the_rows_of_its_range)
{
    start_ = QDateTime(QDate(2026, 12, 15), QTime(10, 20), Qt::UTC);
    const uint32_t meter = 31000003;
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet_of({meter})}}));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();

    const QJsonObject range{{"from_value", QJsonObject{{"var_type", 25}, {"val", "2026-12-15T06:00:00"}}},
                            {"to_value", QJsonObject{{"var_type", 25}, {"val", "15.12.2026 08:00:00"}}},
                            {"capture_object_definitions", QJsonArray{}}};
    const QJsonArray read_range{
        QJsonObject{{"service_id", "get"}, {"class_id", 7}, {"index", 3}, {"obis", "1.0.99.1.0.255"}, {"script_id", 1}},
        QJsonObject{{"service_id", "get"},
                    {"class_id", 7},
                    {"index", 2},
                    {"obis", "1.0.99.1.0.255"},
                    {"script_id", 2},
                    {"range_descriptor", range}}};
    ASSERT_NO_FATAL_FAILURE(set_tasks(QJsonArray{task_json(3, meter, read_range, minute_ahead())}));

    // The rows carry the meter's wall clock plus the configured offset of 10800 s.
    const auto seconds = [](int hour) {
        return static_cast<uint32_t>(QDateTime(QDate(2026, 12, 15), QTime(hour, 0), Qt::UTC).toSecsSinceEpoch()) + 10800;
    };
    const std::set<uint32_t> wanted{seconds(6), seconds(7), seconds(8)};
    std::set<uint32_t> times;
    const bool delivered = wait_until(
        [&] {
            read_uplinks();
            times = hour_row_times(meter);
            return times.size() >= wanted.size();
        },
        kWaitMs);
    ASSERT_TRUE(delivered) << diagnostics();
    // Anything that was still on its way arrives within a few seconds.
    wait_until([&] { read_uplinks(); return false; }, 3000);
    EXPECT_EQ(hour_row_times(meter), wanted) << diagnostics();
}
