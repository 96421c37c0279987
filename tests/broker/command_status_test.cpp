// "get_relay_execute_status", "get_meter_timeout" and "set_meter_timeout".
#include "command_fixture.h"
#include "service_status_json.h"

#include <QJsonArray>

#include <algorithm>

namespace {
MeterExchangeTask task_with_script_on(uint16_t task_id, const char* obis)
{
    MeterExchangeTask task;
    task.task_id = task_id;
    MeterExchangeScript script;
    script.service_id = 195;
    script.class_id = 70;
    script.obis = obis;
    script.index = 1;
    task.meter_scripts = {script};
    return task;
}

QByteArray set_timeout_request(const char* value)
{
    return QByteArray(R"({"msg_type":"set_meter_timeout","sender":"k","cmd_id":"t","data":{"meter_timeout":)") + value
        + "}}";
}

const QByteArray kTimeoutFailed =
    R"({"cmd_id":"t","data":{"errors":"Failed set meter timeout","write_result":false},"msg_type":"response"})";
const QByteArray kTimeoutSet = R"({"cmd_id":"t","data":{"write_result":true},"msg_type":"response"})";
} // namespace

TEST_F(CommandTest, relay_status_reports_runs_of_relay_tasks_only)
{
    clock_.set(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)));
    engine_tasks_ = {task_with_script_on(4, "0.0.96.3.10.255"), task_with_script_on(5, "0.0.1.0.0.255"),
                     task_with_script_on(6, "0.0.96.3.10.255 ")};
    start();
    status_store_->create_exchange_status(4, "1001", Status_execute_task::wait_begin_starting_execute, 0);
    status_store_->create_exchange_status(5, "1001", Status_execute_task::wait_begin_starting_execute, 0);
    status_store_->create_exchange_status(6, "1001", Status_execute_task::wait_begin_starting_execute, 0);
    send(QByteArray(R"({"msg_type":"get_relay_execute_status","sender":"k","cmd_id":"r"})"));
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_EQ(reply_bytes(),
              QByteArray(R"({"cmd_id":"r","data":{"relay_execute_status":[{"attempts_connection_to_meter":0,)"
                         R"("begin_execute_task":"05.03.2024 07:08:09","end_execute_task":"0","meter_id":"1001",)"
                         R"("status":1,"task_id":4}]},"msg_type":"response"})"));
}

TEST_F(CommandTest, relay_status_of_finished_runs_carries_end_time_status_and_attempts)
{
    clock_.set(QDateTime(QDate(2024, 12, 31), QTime(23, 59, 58)));
    engine_tasks_ = {task_with_script_on(4, "0.0.96.3.10.255")};
    start();
    status_store_->create_exchange_status(4, "1001", Status_execute_task::wait_begin_starting_execute, 2);
    status_store_->create_exchange_status(4, "2002", Status_execute_task::wait_begin_starting_execute, 0);
    clock_.advance_ms(3000);
    status_store_->set_exchange_status("1001", 4, Status_execute_task::no_answer);
    send(QByteArray(R"({"msg_type":"get_relay_execute_status","sender":"k","cmd_id":"r"})"));
    QJsonArray statuses = reply_data().toObject().value("relay_execute_status").toArray();
    ASSERT_EQ(statuses.size(), 2);
    std::vector<QJsonObject> sorted{statuses[0].toObject(), statuses[1].toObject()};
    std::sort(sorted.begin(), sorted.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value("meter_id").toString() < b.value("meter_id").toString();
    });
    EXPECT_EQ(sorted[0], json(R"({"task_id":4,"meter_id":"1001","begin_execute_task":"31.12.2024 23:59:58",
        "end_execute_task":"01.01.2025 00:00:01","status":6,"attempts_connection_to_meter":2})"));
    EXPECT_EQ(sorted[1], json(R"({"task_id":4,"meter_id":"2002","begin_execute_task":"31.12.2024 23:59:58",
        "end_execute_task":"0","status":1,"attempts_connection_to_meter":0})"));
}

TEST_F(CommandTest, relay_status_without_relay_tasks_is_an_empty_array)
{
    engine_tasks_ = {task_with_script_on(5, "0.0.1.0.0.255")};
    start();
    status_store_->create_exchange_status(5, "1001", Status_execute_task::done, 0);
    send(QByteArray(R"({"msg_type":"get_relay_execute_status","sender":"k","cmd_id":"r"})"));
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"r","data":{"relay_execute_status":[]},"msg_type":"response"})"));
}

TEST_F(CommandTest, get_meter_timeout_reports_the_settings_value)
{
    write_file("settings.ini", "[uspd_params]\nwait_meter_timeout=7\n");
    send(QByteArray(R"({"msg_type":"get_meter_timeout","sender":"k","cmd_id":"m"})"));
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"m","data":{"meter_timeout":7},"msg_type":"response"})"));
}

TEST_F(CommandTest, set_meter_timeout_accepts_what_converts_to_an_unsigned_number)
{
    struct Case {
        const char* value;
        uint16_t emitted;
    };
    const Case cases[] = {
        {"30", 30},     {R"("30")", 30},  {"true", 1},         {"false", 0},        {"29.5", 30},
        {"29.4", 29},   {"70000", 4464},  {"65536", 0},        {R"(" 12 ")", 12},   {R"("+12")", 12},
        {"-1", 65535},  {"1e3", 1000},    {"4294967297", 1},   {"8.9e18", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        send(set_timeout_request(c.value));
        EXPECT_EQ(reply_bytes(), kTimeoutSet);
        ASSERT_EQ(timeout_changed_->size(), 1);
        EXPECT_EQ(timeout_changed_->at(0).at(0).value<uint16_t>(), c.emitted);
        ASSERT_FALSE(logs().empty());
        EXPECT_EQ(logs().back(), "INFO: Meter timeout set to " + std::to_string(c.emitted) + " sec");
    }
}

TEST_F(CommandTest, set_meter_timeout_refuses_what_does_not_convert)
{
    const char* cases[] = {R"("abc")", "null", "[30]", R"({"meter_timeout":30})", R"("")", R"("-5")", R"("3x")",
                           R"("99999999999999999999")", "1e300", "-1e19"};
    for (const char* value : cases) {
        SCOPED_TRACE(value);
        send(set_timeout_request(value));
        EXPECT_EQ(reply_bytes(), kTimeoutFailed);
        EXPECT_EQ(timeout_changed_->size(), 0);
        ASSERT_FALSE(logs().empty());
        EXPECT_EQ(logs().back(), "WARNING: Failed set meter timeout");
    }
    // A missing key, or the value one level too deep, fails the same way.
    for (const char* message : {R"({"msg_type":"set_meter_timeout","sender":"k","cmd_id":"t"})",
                                R"({"msg_type":"set_meter_timeout","sender":"k","cmd_id":"t","data":{"data":{"meter_timeout":30}}})"}) {
        SCOPED_TRACE(message);
        send(QByteArray(message));
        EXPECT_EQ(reply_bytes(), kTimeoutFailed);
        EXPECT_EQ(timeout_changed_->size(), 0);
    }
}

TEST_F(CommandTest, new_meter_timeout_is_in_force_and_settings_ini_left_as_it_was)
{
    // settings.ini is the operator's: the service keeps a time-out set by command elsewhere.
    start();
    const QByteArray settings_before = read_file(QStringLiteral("settings.ini"));
    send(set_timeout_request("45"));
    EXPECT_EQ(settings_file_at_reply_, settings_before);
    send(QByteArray(R"({"msg_type":"get_meter_timeout","sender":"k","cmd_id":"m"})"));
    EXPECT_EQ(reply_data(), QJsonValue(json(R"({"meter_timeout":45})")));
    // The settings turn 0 into 1; the command reports what it was given.
    send(set_timeout_request("0"));
    EXPECT_EQ(reply_bytes(), kTimeoutSet);
    send(QByteArray(R"({"msg_type":"get_meter_timeout","sender":"k","cmd_id":"m"})"));
    EXPECT_EQ(reply_data(), QJsonValue(json(R"({"meter_timeout":1})")));
}

TEST_F(CommandTest, service_status_holds_one_member_per_part)
{
    start();
    send(QByteArray(R"({"msg_type":"get_service_status","sender":"k","cmd_id":"s"})"));
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"s","data":{},"msg_type":"response"})"));

    PollingStatus polling;
    polling.last_round.meters_done = 950;
    polling.last_round.meters_failed = 1;
    polling.last_round.meters_no_answer = 49;
    polling.last_round.seconds = 61.5;
    polling.last_round.retries = 12;
    polling.last_round.retries_done = 9;
    polling.retries_waiting = 40;
    polling.retries_run = 300;
    polling.retries_done = 250;
    polling.sessions_busy = 3;
    polling.max_sessions = 32;
    polling.meters_waiting = 7;
    commander_->add_service_status_part("polling", [&polling] { return polling_status_to_json(polling); });
    commander_->add_service_status_part("other", [] { return QJsonValue(QJsonObject{{"n", 1}}); });
    send(QByteArray(R"({"msg_type":"get_service_status","sender":"k","cmd_id":"s"})"));
    const QJsonObject data = reply_data(0).toObject();
    EXPECT_EQ(data.keys(), (QStringList{"other", "polling"}));
    const QJsonObject p = data.value("polling").toObject();
    EXPECT_EQ(p.value("last_round").toObject().value("meters_done").toInt(), 950);
    EXPECT_EQ(p.value("last_round").toObject().value("meters_no_answer").toInt(), 49);
    EXPECT_DOUBLE_EQ(p.value("last_round").toObject().value("seconds").toDouble(), 61.5);
    EXPECT_TRUE(p.value("last_round").toObject().value("finished_at").isNull()) << "no round has finished";
    EXPECT_EQ(p.value("sessions_busy").toInt(), 3);
    EXPECT_EQ(p.value("max_sessions").toInt(), 32);
    EXPECT_EQ(p.value("meters_waiting").toInt(), 7);
    EXPECT_EQ(p.value("last_round").toObject().value("retries").toInt(), 12);
    EXPECT_EQ(p.value("last_round").toObject().value("retries_done").toInt(), 9);
    EXPECT_EQ(p.value("retries").toObject(), json(R"({"waiting":40,"run":300,"done":250})"));
}
