#include "schedule_file_controller.h"
#include "test_support.h"

#include <QDateTime>
#include <QDomDocument>
#include <QFile>

namespace {
const QString kTaskFile = QStringLiteral("meters_tasks.xml");

MeterExchangeScript script(uint8_t service, uint8_t class_id, std::string obis, uint8_t index, uint32_t id)
{
    MeterExchangeScript s;
    s.service_id = service;
    s.class_id = class_id;
    s.obis = std::move(obis);
    s.index = index;
    s.script_id = id;
    return s;
}

// Tasks that use every part of the format.
std::vector<MeterExchangeTask> rich_tasks()
{
    MeterExchangeTask full;
    full.task_id = 7;
    full.execution_type = 3;
    full.priority = 65535;
    full.meter_ids = {"123", "odd <&\"'> id"};
    MeterExchangeScript profile = script(192, 7, "1.0.99.1.0.255", 2, 4000000000u);
    profile.entry_descriptor = Entry_Descriptor{1, 0, 65535, 3};
    profile.range_descriptor = Range_Descriptor{
        {25, QDateTime(QDate(2024, 3, 1), QTime(0, 0))},
        {6, QVariant(77u)},
        {{8, "0.0.1.0.0.255", 2, 0}, {3, "1.0.1.8.0.255", -1, 65535}}};
    MeterExchangeScript set_clock = script(193, 8, "0.0.1.0.0.255", 2, 0);
    set_clock.value = TypedValue{9, QByteArray("abc")};
    MeterExchangeScript relay = script(195, 70, "0.0.96.3.10.255", 1, 1);
    relay.value = TypedValue{17, QStringLiteral("5")};
    relay.range_descriptor = Range_Descriptor{{0, QVariant(1u)}, {0, QVariant(2u)}, {}};
    full.meter_scripts = {profile, set_clock, relay};
    full.execution_date_times = {{QTime(12, 34, 56, 789), QDate()},
                                 {QTime(), QDate(2024, 3, 10)},
                                 {QTime(0, 0, 0), QDate(2024, 2, 29)}};

    MeterExchangeTask empty; // no meters, scripts or times
    MeterExchangeTask times_only;
    times_only.task_id = 1;
    times_only.execution_type = 1;
    times_only.execution_date_times = {{QTime(23, 59, 59), QDate()}};
    return {full, empty, times_only};
}

// What the file gives back for rich_tasks(): each value exactly, held as the variant of its type
// (a number written as text becomes that number; a value of the null type none); negative
// attribute indexes as 0, times without milliseconds.
std::vector<MeterExchangeTask> rich_tasks_as_read_back()
{
    std::vector<MeterExchangeTask> tasks = rich_tasks();
    MeterExchangeTask& full = tasks[0];
    Range_Descriptor& range = *full.meter_scripts[0].range_descriptor;
    range.from_value.val = QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    range.to_value.val = QVariant(qulonglong(77));
    range.capture_object_definitions[1].attribute_index = 0;
    full.meter_scripts[2].value->val = QVariant(qulonglong(5));
    full.meter_scripts[2].range_descriptor = Range_Descriptor{{0, QVariant()}, {0, QVariant()}, {}};
    full.execution_date_times[0].time = QTime(12, 34, 56);
    return tasks;
}

// Tag names in walk order, indented by depth.
std::string outline(const QDomNode& parent, int depth = 0)
{
    std::string text;
    for (QDomNode n = parent.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (!n.isElement())
            continue;
        text += std::string(depth, ' ') + n.toElement().tagName().toStdString() + "\n" + outline(n, depth + 1);
    }
    return text;
}

class ScheduleFileTest : public WorkingDirTest {
protected:
    std::vector<MeterExchangeTask> load(bool expected_result = true)
    {
        ScheduleFileController controller;
        EXPECT_EQ(controller.load_meter_tasks_from_file(), expected_result);
        return controller.get_meter_exchange_tasks();
    }
    std::vector<MeterExchangeTask> load_body(const QByteArray& body)
    {
        write_file(kTaskFile, "<!DOCTYPE meters_tasks>\n<meters_tasks>" + body + "</meters_tasks>\n");
        return load();
    }
};
} // namespace

TEST_F(ScheduleFileTest, save_and_load_reproduce_tasks_and_their_values)
{
    ScheduleFileController controller;
    int changes = 0;
    QObject::connect(&controller, &ScheduleFileController::meter_tasks_changed, [&] { ++changes; });

    EXPECT_TRUE(controller.save_meter_tasks_to_file(rich_tasks()));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(describe(controller.get_meter_exchange_tasks()), describe(rich_tasks()));
    EXPECT_EQ(describe(load()), describe(rich_tasks_as_read_back()));
    EXPECT_TRUE(captured_logs().empty());
}

TEST_F(ScheduleFileTest, written_document_has_the_expected_shape)
{
    ScheduleFileController controller;
    ASSERT_TRUE(controller.save_tasks_to_file(rich_tasks(), kTaskFile));
    const QByteArray text = read_file(kTaskFile);
    EXPECT_TRUE(text.startsWith("<!DOCTYPE meters_tasks>\n<meters_tasks>\n <meter_exchange_task ")) << text.toStdString();

    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(text));
    EXPECT_EQ(outline(doc),
              "meters_tasks\n"
              " meter_exchange_task\n"
              "  meter_ids\n   meter\n   meter\n"
              "  meter_scripts\n"
              "   meter_exchange_script\n"
              "    entry_descriptor\n"
              "    range_descriptor\n     from_value\n     to_value\n"
              "     capture_object_definitions\n      capture_object_definition\n      capture_object_definition\n"
              "   meter_exchange_script\n    value\n"
              "   meter_exchange_script\n    range_descriptor\n     from_value\n     to_value\n    value\n"
              "  execution_date_times\n   execution_date_time\n   execution_date_time\n   execution_date_time\n"
              " meter_exchange_task\n"
              " meter_exchange_task\n  execution_date_times\n   execution_date_time\n");

    const QDomNodeList times = doc.elementsByTagName(QStringLiteral("execution_date_time"));
    const auto attr = [&](int i, const char* name) {
        return times.at(i).toElement().attribute(QLatin1String(name)).toStdString();
    };
    EXPECT_EQ(attr(0, "time"), "12:34:56");
    EXPECT_EQ(attr(0, "date"), "0");
    EXPECT_EQ(attr(1, "time"), "");
    EXPECT_EQ(attr(1, "date"), "10.03.2024");
    const QDomElement capture = doc.elementsByTagName(QStringLiteral("capture_object_definition")).at(1).toElement();
    EXPECT_EQ(capture.attribute(QStringLiteral("attribute_index")), QStringLiteral("-1"));
    EXPECT_EQ(capture.attribute(QStringLiteral("logicaL_name")), QStringLiteral("1.0.1.8.0.255"));
}

TEST_F(ScheduleFileTest, reading_rules)
{
    struct Case {
        const char* name;
        const char* body; // children of the root element
        const char* expected;
    };
    const Case cases[] = {
        {"empty_root", "", ""},
        {"elements_without_grouping_read_the_same",
         "<meter_exchange_task task_id=\"3\" execution_type=\"2\" priority=\"1\"/><meter meter_id=\"10\"/>"
         "<meter_exchange_script service_id=\"192\" class_id=\"7\" index=\"2\" script_id=\"1\" obis=\"o\"/>"
         "<entry_descriptor from_entry=\"1\" to_entry=\"2\" from_selected_value=\"3\" to_selected_value=\"4\"/>"
         "<execution_date_time time=\"01:02:03\" date=\"04.05.2024\"/>",
         "task 3 type 2 priority 1 meters [10]\n script 1 192 7 [o] 2\n  entry 1 2 3 4\n at 01:02:03.000 2024-05-04\n"},
        {"walk_goes_by_name_in_any_nesting",
         "<x><meter_exchange_task task_id=\"1\"><execution_date_times><meter meter_id=\"5\"/>"
         "<meter_exchange_script obis=\"a\"><y><value var_type=\"6\" val=\"9\"/></y></meter_exchange_script>"
         "</execution_date_times></meter_exchange_task></x><Meter meter_id=\"6\"/>",
         "task 1 type 0 priority 0 meters [5]\n script 0 0 0 [a] 0\n  value 6/qulonglong:9\n"},
        {"value_belongs_to_the_script_before_it",
         "<meter_exchange_task/><meter_exchange_script obis=\"a\"/><meter_exchange_script obis=\"b\"/>"
         "<value var_type=\"17\" val=\"3\"/>",
         "task 0 type 0 priority 0 meters\n script 0 0 0 [a] 0\n script 0 0 0 [b] 0\n  value 17/qulonglong:3\n"},
        {"later_range_descriptor_replaces_earlier",
         "<meter_exchange_task/><meter_exchange_script/><range_descriptor><from_value var_type=\"25\" val=\"1\"/>"
         "<capture_object_definition class_id=\"3\"/></range_descriptor><range_descriptor>"
         "<to_value var_type=\"6\" val=\"2\"/></range_descriptor>",
         "task 0 type 0 priority 0 meters\n script 0 0 0 [] 0\n  range 0/invalid: 6/qulonglong:2\n"},
        {"numbers_keep_their_low_bits_and_bad_ones_read_as_zero",
         "<meter_exchange_task task_id=\"65537\" execution_type=\"4294967295\" priority=\"70000\"/>"
         "<meter_exchange_script service_id=\"448\" class_id=\"-1\" index=\"x\" script_id=\"4294967295\"/>"
         "<entry_descriptor from_entry=\"4294967296\" to_entry=\"7\" to_selected_value=\"65537\"/>"
         "<range_descriptor/><from_value var_type=\"281\" val=\"4294967296\"/>"
         "<capture_object_definition class_id=\"65539\" attribute_index=\"200\" data_index=\"65536\"/>"
         "<capture_object_definition attribute_index=\"-3\"/>",
         "task 1 type -1 priority 4464 meters\n script 4294967295 192 0 [] 0\n  entry 0 7 0 1\n"
         "  range 25/uint:0 0/invalid:\n   capture 3 [] -56 0\n   capture 0 [] 0 0\n"},
        {"times_that_do_not_parse_are_invalid",
         "<meter_exchange_task/><execution_date_time time=\"25:00:00\" date=\"31.02.2024\"/>"
         "<execution_date_time time=\"\" date=\"0\"/><execution_date_time/>",
         "task 0 type 0 priority 0 meters\n at  daily\n at  daily\n at  daily\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(load_body(c.body)), c.expected);
    }
    EXPECT_TRUE(captured_logs().empty());
}

TEST_F(ScheduleFileTest, elements_without_owner_are_skipped_and_reported_once)
{
    const std::vector<MeterExchangeTask> tasks = load_body(
        "<meter meter_id=\"1\"/>\n<meter_exchange_script obis=\"a\"/>\n<execution_date_time time=\"01:00:00\"/>"
        "<meter_exchange_task task_id=\"4\"/><value var_type=\"1\" val=\"1\"/><entry_descriptor/><range_descriptor/>"
        "<meter_exchange_script obis=\"b\"/><from_value/><to_value/><capture_object_definition/>"
        "<meter meter_id=\"2\"/>");
    EXPECT_EQ(describe(tasks), "task 4 type 0 priority 0 meters [2]\n script 0 0 0 [b] 0\n");
    EXPECT_EQ(captured_logs(),
              std::vector<std::string>{"WARNING: Skipped elements without a task or script in file "
                                       "meters_tasks.xml count: 9 first: meter line: 2"});
}

TEST_F(ScheduleFileTest, missing_or_malformed_file_fails_with_empty_list)
{
    ScheduleFileController controller;
    EXPECT_FALSE(controller.load_meter_tasks_from_file());

    ASSERT_TRUE(controller.save_tasks_to_file(rich_tasks(), kTaskFile));
    ASSERT_TRUE(controller.load_meter_tasks_from_file());
    ASSERT_FALSE(controller.get_meter_exchange_tasks().empty());

    for (const QByteArray& broken : {QByteArray(""), QByteArray("<meters_tasks><meter_exchange_task>"),
                                     QByteArray("\x00\x01garbage", 9)}) {
        write_file(kTaskFile, broken);
        EXPECT_FALSE(controller.load_meter_tasks_from_file());
        EXPECT_TRUE(controller.get_meter_exchange_tasks().empty());
    }
    QFile::remove(path(kTaskFile));
    EXPECT_FALSE(controller.load_meter_tasks_from_file());
    EXPECT_TRUE(captured_logs().empty());
}

TEST_F(ScheduleFileTest, nesting_deeper_than_the_parser_can_take_is_refused_without_crashing)
{
    // Root and task count as levels: 254 wrappers put the task at level 256, the limit.
    const auto nested = [](int wrappers) {
        return "<meters_tasks>" + QByteArray("<a>").repeated(wrappers) + "<meter_exchange_task task_id=\"2\"/>"
            + QByteArray("</a>").repeated(wrappers) + "</meters_tasks>";
    };
    write_file(kTaskFile, nested(254));
    EXPECT_EQ(describe(load()), "task 2 type 0 priority 0 meters\n");
    for (int wrappers : {255, 200000}) {
        write_file(kTaskFile, nested(wrappers));
        EXPECT_TRUE(load(false).empty()) << wrappers;
    }
}

TEST_F(ScheduleFileTest, failed_save_keeps_old_file_logs_and_still_announces_the_change)
{
    ScheduleFileController controller;
    ASSERT_TRUE(controller.save_meter_tasks_to_file({rich_tasks()[2]}));
    const QByteArray before = read_file(kTaskFile);
    int changes = 0;
    QObject::connect(&controller, &ScheduleFileController::meter_tasks_changed, [&] { ++changes; });
    clear_captured_logs();
    {
        FileSizeLimit limit(20, false);
        EXPECT_FALSE(controller.save_meter_tasks_to_file(rich_tasks()));
    }
    EXPECT_EQ(read_file(kTaskFile), before);
    EXPECT_EQ(entries(), QStringList{kTaskFile});
    EXPECT_EQ(captured_logs(),
              std::vector<std::string>{"WARNING: Can't save file meters_tasks.xml Error: File too large"});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(describe(controller.get_meter_exchange_tasks()), describe(rich_tasks()));
}
