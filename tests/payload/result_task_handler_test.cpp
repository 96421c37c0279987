// Results of the polling engine: read objects to their creator, method results to their action.
#include "clock.h"
#include "gray_meter_list_settings.h"
#include "result_task_handler.h"
#include "service_db.h"
#include "test_support.h"
#include "varnok5_creator_factory.h"

#include <QFile>

#include <set>
#include <string>

#include "dlms/cosem_association_ln.h"
#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/object_collection.h"

namespace {
const char kSecret[] = "N3w-S3cret";

class ResultTaskHandlerTest : public WorkingDirTest {
protected:
    void SetUp() override
    {
        WorkingDirTest::SetUp();
        gray_list = std::make_unique<GrayMeterListSettings>();
        gray_list->set_gray_list(std::vector<GrayListParameters>{{12345678, "old-one", 0, "10.0.0.1", 4059},
                                                                 {4294967295u, "old-two", 0, "10.0.0.2", 4059}});
        handler = std::make_unique<ResultTaskHandler>(*gray_list, nullptr, clock);
        record(handler.get(), emitted);
        QObject::connect(handler.get(), &ResultTaskHandler::send_varnok5,
                         [this] { log_lines_at_payload.push_back(captured_logs().size()); });
        clear_captured_logs();
    }

    MeterExchangeScript password_script(const char* secret) const
    {
        MeterExchangeScript script = read_script(15, "0.0.40.0.3.255", 2);
        script.service_id = DLMS_COMMAND_METHOD;
        script.value = TypedValue{9, QVariant(QByteArray(secret))};
        return script;
    }

    std::string password_of(uint32_t meter_id) const { return gray_list->get_gray_list_meters().at(meter_id).password; }

    ManualClock clock{QDateTime(QDate(2024, 3, 1), QTime(12, 1, 0))};
    std::unique_ptr<GrayMeterListSettings> gray_list;
    std::unique_ptr<ResultTaskHandler> handler;
    Emitted emitted;
    std::vector<std::size_t> log_lines_at_payload;
};
} // namespace

TEST_F(ResultTaskHandlerTest, register_read_is_printed_and_produces_nothing)
{
    auto reg = dlms::create_object(3, "1.0.1.8.0.255");
    ASSERT_EQ(reg->set_attribute(2, dlms::Value::uint32(1500)), 0);
    handler->on_object_data_read_from_meter_by_script(reg.get(), meter("12345678"), read_script(3, "1.0.1.8.0.255", 2));
    EXPECT_TRUE(emitted.order.empty());
    EXPECT_EQ(captured_logs(), (std::vector<std::string>{
                                   "DEBUG: =========PRINT meter: 12345678",
                                   "DEBUG: Read object: 1.0.1.8.0.255",
                                   "DEBUG: Values:",
                                   "DEBUG: Attr index 1 Value: " + reg->attribute_texts()[0],
                                   "DEBUG: Attr index 2 Value: 1500",
                                   "DEBUG: Attr index 3 Value: " + reg->attribute_texts()[2],
                                   "DEBUG: ========= END PRINT:",
                               }));
}

TEST_F(ResultTaskHandlerTest, clock_one_minute_off_queues_a_shift_without_done)
{
    dlms::ClockObject clock_object;
    ASSERT_EQ(clock_object.set_attribute(2, dlms::Value::date_time(dlms::DateTime::make(2024, 3, 1, 12, 0, 0))), 0);
    handler->on_object_data_read_from_meter_by_script(&clock_object, meter("12345678"), read_script(8, "0.0.1.0.0.255", 2));
    ASSERT_EQ(emitted.forced.size(), 1u);
    EXPECT_EQ(emitted.forced[0].index, 6);
    EXPECT_EQ(emitted.forced[0].value->val.toInt(), 60);
    EXPECT_FALSE(logged("DEBUG: Varnok5 done!"));
}

TEST_F(ResultTaskHandlerTest, hour_profile_buffer_sends_rows_in_order_then_done)
{
    expect_host_zone_utc();
    handler->set_time_zone(7200);
    const char* const hour = "1.0.99.1.0.255";
    const auto columns = clock_and_registers({"1.0.1.29.0.255"});
    const auto count = make_profile(hour, columns, {}, 100);
    handler->on_object_data_read_from_meter_by_script(count.get(), meter("12345678"), read_script(7, hour, 7));
    ASSERT_EQ(emitted.forced.size(), 1u);

    const auto buffer = make_profile(hour, columns,
                                     {{time_cell_01_03_2024_12_00(), dlms::Value::uint32(1)},
                                      {time_cell(2024, 3, 1, 13, 0, 0), dlms::Value::uint32(2)}});
    handler->on_object_data_read_from_meter_by_script(buffer.get(), meter("12345678"), emitted.forced[0]);
    ASSERT_EQ(emitted.payloads.size(), 2u);
    EXPECT_EQ(hex(emitted.payloads[0].second), "42 06 23 65 E1 DF 60 48 01 1D 00 00 00 00 01"); // offset 7200
    EXPECT_EQ(hex(emitted.payloads[1].second), "42 06 34 65 E1 ED 70 48 01 1D 00 00 00 00 02");
    const std::vector<std::string> logs = captured_logs();
    ASSERT_EQ(logs.back(), "DEBUG: Varnok5 done!");
    EXPECT_LT(log_lines_at_payload.back(), logs.size()); // "done" comes after the last payload
}

TEST_F(ResultTaskHandlerTest, time_zone_reaches_every_creator)
{
    Varnok5CreatorFactory factory(clock);
    factory.set_time_zone(7200);
    for (uint16_t type : {7, 1, 70, 15, 8}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(factory.get_creator(type));
        EXPECT_EQ(factory.get_creator(type)->time_zone_uspd(), 7200);
        EXPECT_EQ(factory.get_creator(type), factory.get_creator(type));
        EXPECT_NE(factory.create(type), factory.get_creator(type));
    }
    EXPECT_FALSE(factory.get_creator(3));
    EXPECT_FALSE(factory.create(3));
    EXPECT_EQ(Varnok5CreatorFactory(clock).get_creator(7)->time_zone_uspd(), 10800);
}

TEST_F(ResultTaskHandlerTest, accepted_password_change_is_stored_and_saved_but_never_logged)
{
    dlms::AssociationLnObject association(dlms::Obis(0, 0, 40, 0, 3, 255));
    handler->on_object_action_done_to_meter_by_script(&association, meter("12345678"), password_script(kSecret), true);
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"INFO: Change high password for meter 12345678 success."});
    EXPECT_EQ(password_of(12345678), kSecret);
    EXPECT_NE(read_file("gray_list.xml").indexOf(kSecret), -1);
    EXPECT_EQ(password_of(4294967295u), "old-two");
    EXPECT_FALSE(any_log_contains(kSecret));
}

TEST_F(ResultTaskHandlerTest, refused_or_unusable_password_changes_leave_the_gray_list_alone)
{
    const QByteArray file_before = read_file("gray_list.xml");
    dlms::AssociationLnObject association(dlms::Obis(0, 0, 40, 0, 3, 255));
    struct Case {
        const char* meter_id;
        bool ok;
        bool with_value;
        const char* log;
    };
    const Case cases[] = {
        {"12345678", false, true, "INFO: Change high password for meter 12345678 failed."},
        {"4294967295", true, true,
         "WARNING: Meter number is not a signed 32-bit number; gray list not updated for meter 4294967295"},
        {"12345678", true, false, "WARNING: No new password in the script; gray list not updated for meter 12345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        clear_captured_logs();
        MeterExchangeScript script = password_script(kSecret);
        if (!c.with_value)
            script.value.reset();
        handler->on_object_action_done_to_meter_by_script(&association, meter(c.meter_id), script, c.ok);
        EXPECT_EQ(captured_logs().back(), c.log);
        EXPECT_FALSE(any_log_contains(kSecret));
    }
    EXPECT_EQ(password_of(12345678), "old-one");
    EXPECT_EQ(password_of(4294967295u), "old-two");
    EXPECT_EQ(read_file("gray_list.xml"), file_before);
}

TEST_F(ResultTaskHandlerTest, other_results_do_nothing)
{
    const QByteArray file_before = read_file("gray_list.xml");
    dlms::DisconnectControlObject relay;
    MeterExchangeScript relay_script = read_script(70, "0.0.96.3.10.255", 1);
    relay_script.service_id = DLMS_COMMAND_METHOD;
    handler->on_object_action_done_to_meter_by_script(&relay, meter("12345678"), relay_script, true);
    handler->on_object_action_done_to_meter_by_script(nullptr, meter("12345678"), password_script(kSecret), true);
    dlms::AssociationLnObject association(dlms::Obis(0, 0, 40, 0, 3, 255));
    // Method 1 of the association is the login, not a password change.
    MeterExchangeScript login = password_script(kSecret);
    login.index = 1;
    handler->on_object_action_done_to_meter_by_script(&association, meter("12345678"), login, true);
    MeterExchangeScript set = password_script(kSecret);
    set.service_id = DLMS_COMMAND_SET;
    handler->on_object_data_set_to_meter_by_script(&association, meter("12345678"), set);
    handler->on_object_data_read_from_meter_by_script(nullptr, meter("12345678"), read_script(7, "1.0.99.1.0.255", 2));
    handler->on_status_execute_task_changed(MeterExchangeStatus{});
    EXPECT_TRUE(emitted.order.empty());
    EXPECT_EQ(password_of(12345678), "old-one");
    EXPECT_EQ(read_file("gray_list.xml"), file_before);
    EXPECT_FALSE(any_log_contains("INFO"));
    EXPECT_FALSE(any_log_contains("WARNING"));
}

TEST_F(ResultTaskHandlerTest, a_due_task_gives_its_unread_profiles_and_logs_their_first_due_time)
{
    struct Case {
        const char* name;
        QDateTime now;
        QDate alarm_date; // invalid: a daily alarm
        QTime alarm_time;
        const char* due;
    };
    const Case cases[] = {
        {"daily alarm: today", QDateTime(QDate(2024, 3, 1), QTime(12, 6, 0)), QDate(), QTime(12, 5), "2024-03-01T12:05:00"},
        {"daily alarm of 23:59 taken after midnight: yesterday", QDateTime(QDate(2024, 3, 1), QTime(0, 0, 30)), QDate(),
         QTime(23, 59), "2024-02-29T23:59:00"},
        {"alarm of a date", QDateTime(QDate(2024, 3, 10), QTime(0, 13, 0)), QDate(2024, 3, 10), QTime(0, 12),
         "2024-03-10T00:12:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {"read_positions.dat", "read_positions.dat-wal", "read_positions.dat-shm"})
            QFile::remove(file);
        clock.set(c.now);
        ReadPositionSettings positions;
        ResultTaskHandler with_positions(*gray_list, nullptr, clock, positions);
        MeterExchangeTask task;
        task.meter_ids = {"12345678"};
        task.meter_scripts = {read_script(7, "1.0.99.1.0.255", 7), read_script(7, "0.0.99.98.0.255", 7)};
        with_positions.note_task_due(task, c.alarm_date, c.alarm_time);
        ServiceDb db(QStringLiteral("read_positions.dat"));
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
        const std::vector<StoredFirstDue> dues = db.first_dues();
        // The hour profile and the event log, both at the alarm's time.
        ASSERT_EQ(dues.size(), 2u);
        std::set<std::string> tables;
        for (const StoredFirstDue& d : dues) {
            EXPECT_EQ(d.meter, "12345678");
            EXPECT_EQ(d.due, c.due);
            tables.insert(d.table);
        }
        EXPECT_EQ(tables, (std::set<std::string>{"1.0.99.1.0.255", "0.0.99.98.0.255"}));
    }
}
