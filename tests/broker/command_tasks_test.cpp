// "set_tasks" and "get_tasks" through the real task file and its reload by the task builder.
#include "command_fixture.h"
#include "task_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
QByteArray set_tasks_request(const char* tasks)
{
    return QByteArray(R"({"msg_type":"set_tasks","sender":"k","cmd_id":"s","data":{"data":{"meters_tasks":)") + tasks
        + "}}}";
}

const QByteArray kGetTasks = R"({"msg_type":"get_tasks","sender":"k","cmd_id":"g"})";
const QByteArray kSetResult = R"({"cmd_id":"s","data":{"result":true},"msg_type":"response"})";
} // namespace

class TaskCommandTest : public CommandTest {
protected:
    // Sets one task and returns it as "get_tasks" reports it afterwards.
    QJsonObject round_trip(const char* task)
    {
        send(set_tasks_request((std::string("[") + task + "]").c_str()));
        EXPECT_EQ(reply_bytes(), kSetResult);
        send(kGetTasks);
        const QJsonArray tasks = reply_data().toObject().value("meter_tasks").toArray();
        EXPECT_EQ(tasks.size(), 1);
        return tasks.first().toObject();
    }
    QJsonObject round_trip_script(const char* script)
    {
        const QJsonArray scripts =
            round_trip((std::string(R"({"task_id":1,"meter_scripts":[)") + script + "]}").c_str())
                .value("meter_scripts")
                .toArray();
        EXPECT_EQ(scripts.size(), 1);
        return scripts.first().toObject();
    }
    QJsonObject round_trip_time(const char* when)
    {
        const QJsonArray times =
            round_trip((std::string(R"({"task_id":1,"execution_date_times":[)") + when + "]}").c_str())
                .value("execution_date_times")
                .toArray();
        EXPECT_EQ(times.size(), 1);
        return times.first().toObject();
    }
};

TEST_F(TaskCommandTest, full_task_comes_back_in_the_form_the_file_gives_it)
{
    const QJsonObject reported = round_trip(R"({"task_id":7,"execution_type":2,"priority":3,"meter_ids":[101,202],
        "meter_scripts":[
          {"service_id":"get","class_id":7,"index":2,"obis":"1.0.99.1.0.255","script_id":11,
           "entry_descriptor":{"from_entry":1,"to_entry":10,"from_selected_value":1,"to_selected_value":4},
           "range_descriptor":{"from_value":{"var_type":25,"val":"x"},"to_value":{"var_type":25,"val":17},
             "capture_object_definitions":[{"class_id":8,"obis":"0.0.1.0.0.255","attribute_index":2,"data_index":0},
                                           {"class_id":3,"obis":"1.0.1.8.0.255","attribute_index":-2,"data_index":5}]}},
          {"service_id":"method","class_id":70,"index":2,"obis":"0.0.96.3.10.255","script_id":12,
           "value":{"var_type":17,"val":3.7}}],
        "execution_date_times":[{"date":"0","time":"08:30"},{"date":"01.02.2025","time":"23:59"}]})");
    EXPECT_EQ(reported, json(R"({"task_id":7,"execution_type":2,"priority":3,"meter_ids":[101,202],
        "meter_scripts":[
          {"service_id":"get","class_id":7,"index":2,"obis":"1.0.99.1.0.255","script_id":11,
           "entry_descriptor":{"from_entry":1,"to_entry":10,"from_selected_value":1,"to_selected_value":4},
           "range_descriptor":{"from_value":{"var_type":25,"val":0},"to_value":{"var_type":25,"val":17},
             "capture_object_definitions":[{"class_id":8,"obis":"0.0.1.0.0.255","attribute_index":2,"data_index":0},
                                           {"class_id":3,"obis":"1.0.1.8.0.255","attribute_index":0,"data_index":5}]}},
          {"service_id":"method","class_id":70,"index":2,"obis":"0.0.96.3.10.255","script_id":12,
           "value":{"var_type":17,"val":4}}],
        "execution_date_times":[{"date":"0","time":"08:30"},{"date":"01.02.2025","time":"23:59"}]})"));
    const QByteArray file = read_file("meters_tasks.xml");
    EXPECT_TRUE(file.contains(R"(service_id="195")")) << file.toStdString();
    EXPECT_TRUE(file.contains(R"(meter_id="202")")) << file.toStdString();
    EXPECT_TRUE(file.contains(R"(time="08:30:00")")) << file.toStdString();
    EXPECT_TRUE(file.contains(R"(date="0")")) << file.toStdString();
}

TEST_F(TaskCommandTest, get_tasks_reply_is_exact)
{
    send(set_tasks_request(R"([{"task_id":3,"execution_type":1,"priority":0,"meter_ids":[5],
        "meter_scripts":[{"service_id":"get","class_id":8,"index":2,"obis":"0.0.1.0.0.255","script_id":0}],
        "execution_date_times":[{"date":"0","time":"00:01"}]}])"));
    send(kGetTasks);
    EXPECT_EQ(reply_bytes(),
              QByteArray(R"({"cmd_id":"g","data":{"meter_tasks":[{"execution_date_times":[{"date":"0","time":"00:01"}],)"
                         R"("execution_type":1,"meter_ids":[5],"meter_scripts":[{"class_id":8,"index":2,)"
                         R"("obis":"0.0.1.0.0.255","script_id":0,"service_id":"get"}],"priority":0,"task_id":3}]},)"
                         R"("msg_type":"response"})"));
}

TEST_F(TaskCommandTest, saved_tasks_are_in_force_before_the_reply)
{
    send(set_tasks_request(R"([{"task_id":1},{"task_id":2}])"));
    EXPECT_EQ(tasks_at_reply_, 2u);
    EXPECT_EQ(engine_.tasks.size(), 2u);
    EXPECT_EQ(reply_bytes(), kSetResult);
}

TEST_F(TaskCommandTest, empty_or_missing_task_list_removes_every_task)
{
    const char* cases[][2] = {
        {"empty array", R"({"msg_type":"set_tasks","sender":"k","cmd_id":"s","data":{"data":{"meters_tasks":[]}}})"},
        {"no array", R"({"msg_type":"set_tasks","sender":"k","cmd_id":"s","data":{"data":{}}})"},
        {"one level only", R"({"msg_type":"set_tasks","sender":"k","cmd_id":"s","data":{"meters_tasks":[{"task_id":1}]}})"},
        {"no data", R"({"msg_type":"set_tasks","sender":"k","cmd_id":"s"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        send(set_tasks_request(R"([{"task_id":9}])"));
        ASSERT_EQ(schedule_file_->get_meter_exchange_tasks().size(), 1u);
        send(QByteArray(c[1]));
        EXPECT_EQ(reply_bytes(), kSetResult);
        EXPECT_FALSE(read_file("meters_tasks.xml").contains("meter_exchange_task"));
        EXPECT_TRUE(engine_.tasks.empty());
        send(kGetTasks);
        EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"g","data":{"meter_tasks":[]},"msg_type":"response"})"));
    }
}

TEST_F(TaskCommandTest, task_numbers_keep_their_low_bits_and_meter_ids_become_decimal_text)
{
    const QJsonObject task = round_trip(
        R"({"task_id":70000,"execution_type":-3,"priority":65537,"meter_ids":[101,"202",-7,1.5,2147483647,2147483648]})");
    EXPECT_EQ(task.value("task_id"), QJsonValue(4464));
    // The task file holds numbers unsigned: a negative execution type comes back from it as 0.
    EXPECT_EQ(task.value("execution_type").toDouble(-1), 0.0);
    EXPECT_EQ(task_from_json(json(R"({"execution_type":-3})")).execution_type, -3);
    EXPECT_EQ(task.value("priority"), QJsonValue(1));
    EXPECT_EQ(task.value("meter_ids"), QJsonValue(QJsonArray{101, 0, -7, 0, 2147483647, 0}));
    const std::vector<std::string> expected_ids{"101", "0", "-7", "0", "2147483647", "0"};
    ASSERT_EQ(schedule_file_->get_meter_exchange_tasks().size(), 1u);
    EXPECT_EQ(schedule_file_->get_meter_exchange_tasks()[0].meter_ids, expected_ids);
}

TEST_F(TaskCommandTest, script_fields_read_leniently)
{
    struct Case {
        const char* name;
        const char* script;
        const char* reported;
    };
    const Case cases[] = {
        {"method", R"({"service_id":"method","class_id":70,"index":1,"obis":"0.0.96.3.10.255","script_id":5})",
         R"({"service_id":"method","class_id":70,"index":1,"obis":"0.0.96.3.10.255","script_id":5})"},
        {"set", R"({"service_id":"set","class_id":8,"index":2,"obis":"0.0.1.0.0.255"})",
         R"({"service_id":"set","class_id":8,"index":2,"obis":"0.0.1.0.0.255","script_id":0})"},
        {"unknown service", R"({"service_id":"GET","class_id":1})",
         R"({"service_id":"","class_id":1,"index":0,"obis":"","script_id":0})"},
        {"service as number", R"({"service_id":192})",
         R"({"service_id":"","class_id":0,"index":0,"obis":"","script_id":0})"},
        {"low 8 bits", R"({"service_id":"get","class_id":300,"index":257})",
         R"({"service_id":"get","class_id":44,"index":1,"obis":"","script_id":0})"},
        {"script id beyond signed 32 bits", R"({"service_id":"get","script_id":3000000000})",
         R"({"service_id":"get","class_id":0,"index":0,"obis":"","script_id":0})"},
        {"obis verbatim", R"({"service_id":"get","obis":" 1.0.99.1.0.255 x"})",
         R"({"service_id":"get","class_id":0,"index":0,"obis":" 1.0.99.1.0.255 x","script_id":0})"},
        {"null entry descriptor", R"({"service_id":"get","entry_descriptor":null})",
         R"({"service_id":"get","class_id":0,"index":0,"obis":"","script_id":0,
             "entry_descriptor":{"from_entry":0,"to_entry":0,"from_selected_value":0,"to_selected_value":0}})"},
        {"null range descriptor", R"({"service_id":"get","range_descriptor":null})",
         R"({"service_id":"get","class_id":0,"index":0,"obis":"","script_id":0,
             "range_descriptor":{"from_value":{"var_type":0,"val":0},"to_value":{"var_type":0,"val":0},
                                 "capture_object_definitions":[]}})"},
        {"selected values keep low 16 bits", R"({"service_id":"get","entry_descriptor":{"from_entry":-1,"to_entry":2,
             "from_selected_value":65537,"to_selected_value":"3"}})",
         R"({"service_id":"get","class_id":0,"index":0,"obis":"","script_id":0,
             "entry_descriptor":{"from_entry":-1,"to_entry":2,"from_selected_value":1,"to_selected_value":0}})"},
        {"value as text", R"({"service_id":"set","value":{"var_type":6,"val":"12"}})",
         R"({"service_id":"set","class_id":0,"index":0,"obis":"","script_id":0,"value":{"var_type":6,"val":12}})"},
        {"value of other kinds", R"({"service_id":"set","value":{"var_type":265,"val":true}})",
         R"({"service_id":"set","class_id":0,"index":0,"obis":"","script_id":0,"value":{"var_type":9,"val":1}})"},
        {"value that is no number", R"({"service_id":"set","value":{"var_type":9,"val":"abc"}})",
         R"({"service_id":"set","class_id":0,"index":0,"obis":"","script_id":0,"value":{"var_type":9,"val":0}})"},
        {"value of null", R"({"service_id":"set","value":null})",
         R"({"service_id":"set","class_id":0,"index":0,"obis":"","script_id":0,"value":{"var_type":0,"val":0}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(round_trip_script(c.script), json(c.reported));
    }
}

TEST_F(TaskCommandTest, execution_times_parse_hours_and_minutes_and_dates_or_nothing)
{
    const char* cases[][2] = {
        {R"({"date":"0","time":"08:30"})", R"({"date":"0","time":"08:30"})"},
        {R"({"date":"15.03.2024","time":"00:00"})", R"({"date":"15.03.2024","time":"00:00"})"},
        {R"({"date":"0","time":"08:30:15"})", R"({"date":"0","time":""})"},
        {R"({"date":"31.02.2024","time":"24:00"})", R"({"date":"0","time":""})"},
        {R"({"date":"2024-03-15","time":8})", R"({"date":"0","time":""})"},
        {R"({})", R"({"date":"0","time":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(round_trip_time(c[0]), json(c[1]));
    }
}

TEST_F(TaskCommandTest, get_tasks_reports_file_values_beyond_the_json_ranges_without_failing)
{
    write_file("meters_tasks.xml", R"(<meters_tasks>
 <meter_exchange_task task_id="1" execution_type="2" priority="0">
  <meter_ids><meter meter_id="abc"/><meter meter_id="4294967295"/><meter meter_id="12x"/></meter_ids>
  <meter_scripts><meter_exchange_script service_id="7" class_id="1" index="2" script_id="4294967295" obis="x">
   <entry_descriptor from_entry="4294967295" to_entry="3000000000" from_selected_value="0" to_selected_value="0"/>
  </meter_exchange_script></meter_scripts>
 </meter_exchange_task>
</meters_tasks>)");
    start();
    ASSERT_TRUE(schedule_file_->load_meter_tasks_from_file());
    send(kGetTasks);
    const QJsonObject task = reply_data().toObject().value("meter_tasks").toArray().first().toObject();
    EXPECT_EQ(task.value("meter_ids"), QJsonValue(QJsonArray{0, 0, 12}));
    EXPECT_EQ(task.value("meter_scripts"), QJsonValue(QJsonArray{json(R"({"service_id":"","class_id":1,"index":2,
        "obis":"x","script_id":-1,"entry_descriptor":{"from_entry":-1,"to_entry":-1294967296,
        "from_selected_value":0,"to_selected_value":0}})")}));
}
