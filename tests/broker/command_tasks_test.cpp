// "set_tasks" and "get_tasks" through the real task file and its reload by the task builder.
#include "command_fixture.h"
#include "task_json.h"
#include "uspd_helper.h"

#include <QFile>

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
           "range_descriptor":{"from_value":{"var_type":25,"val":"2026-12-15T10:00:00"},"to_value":{"var_type":25,"val":"15.12.2026 12:00:00"},
             "capture_object_definitions":[{"class_id":8,"obis":"0.0.1.0.0.255","attribute_index":2,"data_index":0},
                                           {"class_id":3,"obis":"1.0.1.8.0.255","attribute_index":-2,"data_index":5}]}},
          {"service_id":"method","class_id":70,"index":2,"obis":"0.0.96.3.10.255","script_id":12,
           "value":{"var_type":17,"val":3}}],
        "execution_date_times":[{"date":"0","time":"08:30"},{"date":"01.02.2025","time":"23:59"}]})");
    EXPECT_EQ(reported, json(R"({"task_id":7,"execution_type":2,"priority":3,"meter_ids":[101,202],
        "meter_scripts":[
          {"service_id":"get","class_id":7,"index":2,"obis":"1.0.99.1.0.255","script_id":11,
           "entry_descriptor":{"from_entry":1,"to_entry":10,"from_selected_value":1,"to_selected_value":4},
           "range_descriptor":{"from_value":{"var_type":25,"val":"15.12.2026 10:00:00"},"to_value":{"var_type":25,"val":"15.12.2026 12:00:00"},
             "capture_object_definitions":[{"class_id":8,"obis":"0.0.1.0.0.255","attribute_index":2,"data_index":0},
                                           {"class_id":3,"obis":"1.0.1.8.0.255","attribute_index":0,"data_index":5}]}},
          {"service_id":"method","class_id":70,"index":2,"obis":"0.0.96.3.10.255","script_id":12,
           "value":{"var_type":17,"val":3}}],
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
        {"value of null", R"({"service_id":"set","value":null})",
         R"({"service_id":"set","class_id":0,"index":0,"obis":"","script_id":0,"value":{"var_type":0,"val":null}})"},
        {"selected values keep low 16 bits", R"({"service_id":"get","entry_descriptor":{"from_entry":-1,"to_entry":2,
             "from_selected_value":65537,"to_selected_value":"3"}})",
         R"({"service_id":"get","class_id":0,"index":0,"obis":"","script_id":0,
             "entry_descriptor":{"from_entry":-1,"to_entry":2,"from_selected_value":1,"to_selected_value":0}})"},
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

// Every value a task can carry comes back from the task file exactly as it was sent: one row per
// DLMS type, and the forms that are the same value written another way.
TEST_F(TaskCommandTest, values_keep_type_and_content_through_the_task_file)
{
    struct Case {
        const char* name;
        const char* value;
        const char* reported;
    };
    const Case cases[] = {
        {"null", R"({"var_type":0,"val":null})", R"({"var_type":0,"val":null})"},
        {"boolean", R"({"var_type":3,"val":true})", R"({"var_type":3,"val":true})"},
        {"boolean as 0", R"({"var_type":3,"val":0})", R"({"var_type":3,"val":false})"},
        {"integer-8 minimum", R"({"var_type":15,"val":-128})", R"({"var_type":15,"val":-128})"},
        {"integer-16", R"({"var_type":16,"val":-300})", R"({"var_type":16,"val":-300})"},
        {"integer-32 minimum", R"({"var_type":5,"val":-2147483648})", R"({"var_type":5,"val":-2147483648})"},
        {"integer-64 minimum as text", R"({"var_type":20,"val":"-9223372036854775808"})",
         R"({"var_type":20,"val":"-9223372036854775808"})"},
        {"integer-64 within a JSON number", R"({"var_type":20,"val":-5000000000})", R"({"var_type":20,"val":-5000000000})"},
        {"unsigned-8 maximum", R"({"var_type":17,"val":255})", R"({"var_type":17,"val":255})"},
        {"unsigned-16", R"({"var_type":18,"val":65535})", R"({"var_type":18,"val":65535})"},
        {"unsigned-32 beyond signed 32 bits", R"({"var_type":6,"val":4000000000})", R"({"var_type":6,"val":4000000000})"},
        {"unsigned-64 maximum as text", R"({"var_type":21,"val":"18446744073709551615"})",
         R"({"var_type":21,"val":"18446744073709551615"})"},
        {"enum", R"({"var_type":22,"val":2})", R"({"var_type":22,"val":2})"},
        {"float-32", R"({"var_type":23,"val":1.5})", R"({"var_type":23,"val":1.5})"},
        {"float-64 with every digit", R"({"var_type":24,"val":0.1})", R"({"var_type":24,"val":0.1})"},
        {"octet string as text", R"({"var_type":9,"val":"Nw-secret-77 <&\">"})", R"({"var_type":9,"val":"Nw-secret-77 <&\">"})"},
        {"octet string as hex", R"({"var_type":9,"hex":"00ff0A1b"})", R"({"var_type":9,"hex":"00ff0a1b"})"},
        {"octet string date-time", R"({"var_type":9,"hex":"07EA0C0F020A1E00FF800000"})",
         R"({"var_type":9,"hex":"07ea0c0f020a1e00ff800000"})"},
        {"empty octet string", R"({"var_type":9,"val":""})", R"({"var_type":9,"val":""})"},
        {"visible string", R"({"var_type":10,"val":"ABC 123 ~"})", R"({"var_type":10,"val":"ABC 123 ~"})"},
        {"UTF-8 string", R"({"var_type":12,"val":"Счётчик №5"})", R"({"var_type":12,"val":"Счётчик №5"})"},
        {"date-time as fields", R"({"var_type":25,"val":"2026-12-15 10:30:15"})", R"({"var_type":25,"val":"15.12.2026 10:30:15"})"},
        {"date-time in a DST gap", R"({"var_type":25,"val":"29.03.2026 02:30:00"})", R"({"var_type":25,"val":"29.03.2026 02:30:00"})"},
        {"date-time as the meter's bytes", R"({"var_type":25,"hex":"07EA0C0F020A1E0FFF00B400"})",
         R"({"var_type":25,"hex":"07ea0c0f020a1e0fff00b400"})"},
        {"date", R"({"var_type":26,"hex":"07EA0C0FFF"})", R"({"var_type":26,"hex":"07ea0c0fff"})"},
        {"time", R"({"var_type":27,"hex":"0A1E00FF"})", R"({"var_type":27,"hex":"0a1e00ff"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray script = QByteArray(R"({"service_id":"set","class_id":1,"index":2,"obis":"0.0.96.1.0.255",)"
                                             R"("script_id":4,"value":)") + c.value + "}";
        EXPECT_EQ(round_trip_script(script.constData()).value("value").toObject(), json(c.reported));
        // What the file gives back is what "get_tasks" reported: a second pass changes nothing.
        const QByteArray again = QByteArray(R"({"service_id":"set","class_id":1,"index":2,"obis":"0.0.96.1.0.255",)"
                                            R"("script_id":4,"value":)") + c.reported + "}";
        EXPECT_EQ(round_trip_script(again.constData()).value("value").toObject(), json(c.reported));
    }
}

TEST_F(TaskCommandTest, a_value_that_does_not_fit_its_type_refuses_the_whole_list)
{
    send(set_tasks_request(R"([{"task_id":1,"meter_scripts":[{"service_id":"get","class_id":8,"index":2,
        "obis":"0.0.1.0.0.255","script_id":1}]}])"));
    ASSERT_EQ(reply_bytes(), kSetResult);
    const QByteArray file_before = read_file("meters_tasks.xml");
    const char* cases[][2] = {
        {"text for unsigned-8", R"({"var_type":17,"val":"12"})"},
        {"300 for unsigned-8", R"({"var_type":17,"val":300})"},
        {"fraction for unsigned-8", R"({"var_type":17,"val":3.7})"},
        {"negative for unsigned-32", R"({"var_type":6,"val":-1})"},
        {"-129 for integer-8", R"({"var_type":15,"val":-129})"},
        {"unsigned-64 maximum as a JSON number", R"({"var_type":21,"val":18446744073709551615})"},
        {"unsigned-64 beyond its range", R"({"var_type":21,"val":"18446744073709551616"})"},
        {"odd-length hex", R"({"var_type":9,"hex":"ABC"})"},
        {"hex that is no hex", R"({"var_type":9,"hex":"zz"})"},
        {"both val and hex", R"({"var_type":9,"val":"a","hex":"61"})"},
        {"hex for a number", R"({"var_type":6,"hex":"01"})"},
        {"number for an octet string", R"({"var_type":9,"val":5})"},
        {"visible string beyond ASCII", R"({"var_type":10,"val":"Zähler"})"},
        {"date-time text", R"({"var_type":25,"val":"tomorrow"})"},
        {"date-time of 11 bytes", R"({"var_type":25,"hex":"07EA0C0F020A1E0FFF00B4"})"},
        {"2 for a boolean", R"({"var_type":3,"val":2})"},
        {"type without a conversion", R"({"var_type":2,"val":1})"},
        {"type tag beyond 8 bits", R"({"var_type":265,"val":true})"},
        {"no value", R"({"var_type":17})"},
        {"value for null-data", R"({"var_type":0,"val":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const std::string tasks = std::string(R"([{"task_id":2},{"task_id":4,"meter_scripts":[{"service_id":"set",)"
                                              R"("class_id":1,"index":2,"obis":"0.0.96.1.0.255","script_id":9,"value":)")
                                  + c[1] + "}]}]";
        send(set_tasks_request(tasks.c_str()));
        const QJsonObject reply = reply_data().toObject();
        EXPECT_EQ(reply.value("result"), QJsonValue(false));
        EXPECT_TRUE(reply.value("errors").toString().startsWith("task 4, script 9 (0.0.96.1.0.255) value: "))
            << reply.value("errors").toString().toStdString();
        EXPECT_EQ(read_file("meters_tasks.xml"), file_before);
        ASSERT_EQ(engine_.tasks.size(), 1u);
        EXPECT_EQ(engine_.tasks[0].task_id, 1);
    }
}

TEST_F(TaskCommandTest, range_bounds_are_date_times_and_reach_the_engine_as_given)
{
    const QJsonObject script = round_trip_script(R"({"service_id":"get","class_id":7,"index":2,"obis":"1.0.99.1.0.255",
        "script_id":3,"range_descriptor":{"from_value":{"var_type":25,"val":"2026-12-15T10:00:00"},
        "to_value":{"var_type":25,"hex":"07EA0C0F020C0000FF00B400"},"capture_object_definitions":[]}})");
    EXPECT_EQ(script.value("range_descriptor").toObject().value("from_value").toObject(),
              json(R"({"var_type":25,"val":"15.12.2026 10:00:00"})"));
    ASSERT_EQ(engine_.tasks.size(), 1u);
    const Range_Descriptor& range = *engine_.tasks[0].meter_scripts[0].range_descriptor;
    EXPECT_EQ(range.from_value.val.toDateTime(), QDateTime(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(range.to_value.val.toByteArray(), QByteArray::fromHex("07EA0C0F020C0000FF00B400"));

    const char* refused[] = {
        R"({"from_value":{"var_type":6,"val":1},"to_value":{"var_type":25,"val":"15.12.2026 10:00:00"}})",
        R"(null)",
    };
    for (const char* range_json : refused) {
        SCOPED_TRACE(range_json);
        send(set_tasks_request((std::string(R"([{"task_id":5,"meter_scripts":[{"service_id":"get","class_id":7,"index":2,)"
                                            R"("obis":"1.0.99.1.0.255","script_id":3,"range_descriptor":)")
                                + range_json + "}]}]")
                                   .c_str()));
        EXPECT_EQ(reply_data().toObject().value("result"), QJsonValue(false));
        EXPECT_TRUE(reply_data().toObject().value("errors").toString().contains("task 5, script 3 (1.0.99.1.0.255) from_value"));
    }
}

TEST_F(TaskCommandTest, a_new_secret_is_stored_exactly_and_never_reported)
{
    const char* change = R"({"task_id":6,"meter_ids":[12345678],"meter_scripts":[{"service_id":"method","class_id":15,
        "index":2,"obis":"0.0.40.0.3.255","script_id":0,"value":{"var_type":9,"val":"Nw-secret-77"}}]})";
    const QJsonObject reported = round_trip(change);
    EXPECT_EQ(reported.value("meter_scripts").toArray().first().toObject().value("value").toObject(),
              json(R"({"var_type":9,"hidden":true})"));
    ASSERT_EQ(engine_.tasks.size(), 1u);
    EXPECT_EQ(engine_.tasks[0].meter_scripts[0].value->val.toByteArray(), QByteArray("Nw-secret-77"));
    for (const std::string& line : logs())
        EXPECT_EQ(line.find("Nw-secret-77"), std::string::npos) << line;
    // The file holds the secret: only the service's user may read it.
    EXPECT_EQ(QFile::permissions(dir_.filePath("meters_tasks.xml")) & (QFile::ReadGroup | QFile::ReadOther), 0);

    // A secret the gray list could not hold as text, or none at all (a reported task sent back).
    const char* refused[] = {
        R"({"var_type":9,"hidden":true})",
        R"({"var_type":9,"hex":"00ff"})",
        R"({"var_type":9,"val":""})",
        R"({"var_type":10,"val":"abc"})",
    };
    for (const char* value : refused) {
        SCOPED_TRACE(value);
        send(set_tasks_request((std::string(R"([{"task_id":6,"meter_scripts":[{"service_id":"method","class_id":15,)"
                                            R"("index":2,"obis":"0.0.40.0.3.255","script_id":0,"value":)")
                                + value + "}]}]")
                                   .c_str()));
        EXPECT_EQ(reply_data().toObject().value("result"), QJsonValue(false));
        EXPECT_EQ(engine_.tasks[0].meter_scripts[0].value->val.toByteArray(), QByteArray("Nw-secret-77"));
    }
}

// New keys for a ciphered meter: kept exactly for the meter link, never reported or logged; only
// one or two entries of a known key id and 16 key bytes are taken.
TEST_F(TaskCommandTest, new_keys_are_stored_exactly_and_never_reported)
{
    const std::string keys = "00" "5A5B5C5D5E5F606162636465666768A1" "02" "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    const std::string transfer = R"({"task_id":7,"meter_ids":[12345678],"meter_scripts":[{"service_id":"method",)"
                                 R"("class_id":64,"index":2,"obis":"0.0.43.0.0.255","script_id":0,"value":)"
                                 R"({"var_type":9,"hex":")" + keys + R"("}}]})";
    const QJsonObject reported = round_trip(transfer.c_str());
    EXPECT_EQ(reported.value("meter_scripts").toArray().first().toObject().value("value").toObject(),
              json(R"({"var_type":9,"hidden":true})"));
    ASSERT_EQ(engine_.tasks.size(), 1u);
    EXPECT_EQ(engine_.tasks[0].meter_scripts[0].value->val.toByteArray(), QByteArray::fromHex(keys.c_str()));
    for (const std::string& line : logs()) {
        EXPECT_EQ(QString::fromStdString(line).toUpper().indexOf("5A5B5C5D5E5F"), -1) << line;
        EXPECT_EQ(QString::fromStdString(line).toUpper().indexOf("A0A1A2A3A4A5"), -1) << line;
    }
    EXPECT_EQ(QFile::permissions(dir_.filePath("meters_tasks.xml")) & (QFile::ReadGroup | QFile::ReadOther), 0);

    const std::string key(32, 'A');
    const struct {
        const char* why;
        std::string value;
    } refused[] = {
        {"sent back as reported", R"({"var_type":9,"hidden":true})"},
        {"a key without its id", R"({"var_type":9,"hex":")" + key + R"("})"},
        {"unknown key id", R"({"var_type":9,"hex":"01)" + key + R"("})"},
        {"the same key twice", R"({"var_type":9,"hex":"00)" + key + "00" + key + R"("})"},
        {"three entries", R"({"var_type":9,"hex":"00)" + key + "02" + key + "00" + key + R"("})"},
        {"a short key", R"({"var_type":9,"hex":"00)" + key.substr(2) + R"("})"},
        {"not an octet string", R"({"var_type":10,"val":"00)" + key + R"("})"},
        {"no value", "null"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        send(set_tasks_request((std::string(R"([{"task_id":7,"meter_scripts":[{"service_id":"method","class_id":64,)"
                                            R"("index":2,"obis":"0.0.43.0.0.255","script_id":0,"value":)")
                                + c.value + "}]}]")
                                   .c_str()));
        EXPECT_EQ(reply_data().toObject().value("result"), QJsonValue(false));
        EXPECT_TRUE(reply_data().toObject().value("errors").toString().contains("key id")) << c.why;
        EXPECT_EQ(engine_.tasks[0].meter_scripts[0].value->val.toByteArray(), QByteArray::fromHex(keys.c_str()));
    }
}

// A file written before values kept their types reads as it always did.
TEST_F(TaskCommandTest, an_older_task_file_with_numeric_values_reads_as_before)
{
    write_file("meters_tasks.xml", R"(<!DOCTYPE meters_tasks>
<meters_tasks>
 <meter_exchange_task task_id="1" execution_type="2" priority="0">
  <meter_ids><meter meter_id="5"/></meter_ids>
  <meter_scripts>
   <meter_exchange_script service_id="193" class_id="1" index="2" script_id="1" obis="0.0.96.1.0.255"><value var_type="17" val="5"/></meter_exchange_script>
   <meter_exchange_script service_id="193" class_id="1" index="2" script_id="2" obis="0.0.96.1.0.255"><value var_type="15" val="4294967295"/></meter_exchange_script>
   <meter_exchange_script service_id="193" class_id="1" index="2" script_id="3" obis="0.0.96.1.0.255"><value var_type="9" val="0"/></meter_exchange_script>
   <meter_exchange_script service_id="193" class_id="1" index="2" script_id="4" obis="0.0.96.1.0.255"><value var_type="3" val="1"/></meter_exchange_script>
   <meter_exchange_script service_id="193" class_id="1" index="2" script_id="5" obis="0.0.96.1.0.255"><value var_type="6" val="4000000000"/></meter_exchange_script>
  </meter_scripts>
  <execution_date_times><execution_date_time time="08:30:00" date="0"/></execution_date_times>
 </meter_exchange_task>
</meters_tasks>
)");
    start();
    ASSERT_TRUE(schedule_file_->load_meter_tasks_from_file());
    const std::vector<MeterExchangeTask> tasks = schedule_file_->get_meter_exchange_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(tasks[0].meter_scripts.size(), 5u);
    const auto dlms_value = [&](int i) {
        const TypedValue& v = *tasks[0].meter_scripts[i].value;
        return USPD_Helper::QVariant_to_DLMSVariant(v.val, v.var_type);
    };
    EXPECT_TRUE(dlms_value(0) == dlms::Value::uint8(5));
    EXPECT_TRUE(dlms_value(1) == dlms::Value::int8(-1));
    EXPECT_TRUE(dlms_value(2) == dlms::Value::octet_string({'0'}));
    EXPECT_TRUE(dlms_value(3) == dlms::Value::boolean(true));
    EXPECT_TRUE(dlms_value(4) == dlms::Value::uint32(4000000000u));
    send(kGetTasks);
    const QJsonArray scripts =
        reply_data().toObject().value("meter_tasks").toArray().first().toObject().value("meter_scripts").toArray();
    EXPECT_EQ(scripts[0].toObject().value("value").toObject(), json(R"({"var_type":17,"val":5})"));
    EXPECT_EQ(scripts[1].toObject().value("value").toObject(), json(R"({"var_type":15,"val":-1})"));
    EXPECT_EQ(scripts[2].toObject().value("value").toObject(), json(R"({"var_type":9,"val":"0"})"));
}
