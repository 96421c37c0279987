#include "standard_task_codes.h"
#include "task_builder.h"
#include "test_support.h"
#include "uspd_helper.h"

#include <QDateTime>

#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace {
GrayListParameters meter(uint32_t id, uint32_t address = 0, std::string ip = "10.0.0.1", uint16_t port = 80)
{
    return GrayListParameters{id, "pw" + std::to_string(id), address, std::move(ip), port};
}

std::vector<std::string> times_of(const std::vector<ExecutionTimeDate>& times)
{
    std::vector<std::string> texts;
    for (const ExecutionTimeDate& t : times)
        texts.push_back((t.date.isNull() ? std::string() : t.date.toString(Qt::ISODate).toStdString() + " ")
                        + t.time.toString(QStringLiteral("hh:mm:ss")).toStdString());
    return texts;
}

// Tasks of the standard set are told apart by the object their first script reads.
std::vector<std::string> first_obis_of(const std::vector<MeterExchangeTask>& tasks)
{
    std::vector<std::string> codes;
    for (const MeterExchangeTask& t : tasks)
        codes.push_back(t.meter_scripts.empty() ? std::string() : t.meter_scripts.front().obis);
    return codes;
}

class TaskBuilderTest : public WorkingDirTest {
protected:
    void SetUp() override
    {
        WorkingDirTest::SetUp();
        gray_list_ = std::make_unique<GrayMeterListSettings>();
        builder_ = std::make_unique<TaskBuilder>(*gray_list_, target_, schedule_, nullptr, clock_);
        clear_captured_logs();
    }

    ManualClock clock_{QDateTime(QDate(2025, 6, 15), QTime(10, 20, 30))};
    FakeTaskTarget target_;
    ScheduleFileController schedule_;
    std::unique_ptr<GrayMeterListSettings> gray_list_;
    std::unique_ptr<TaskBuilder> builder_;
};
} // namespace

TEST_F(TaskBuilderTest, three_meters_give_three_meters_three_policies_and_fifteen_tasks)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(300), meter(100), meter(200)});
    builder_->build_tasks();

    EXPECT_EQ(target_.calls, (std::vector<std::string>{"set_meters", "set_meter_policies", "set_meter_tasks"}));
    ASSERT_EQ(target_.meters.size(), 3u);
    ASSERT_EQ(target_.policies.size(), 3u);
    ASSERT_EQ(target_.tasks.size(), 15u);
    const std::string walk[] = {"100", "200", "300"};
    for (size_t i = 0; i < 15; ++i) {
        const MeterExchangeTask& task = target_.tasks[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(task.task_id, i / 5);
        EXPECT_EQ(task.meter_ids, std::vector<std::string>{walk[i / 5]});
        EXPECT_EQ(task.execution_type, 2);
        EXPECT_EQ(task.priority, 0);
    }
    for (size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(target_.meters[m].meter_id, walk[m]);
        EXPECT_EQ(target_.policies[m].meter_id, walk[m]);
    }
    const std::vector<MeterExchangeTask> first_meter(target_.tasks.begin(), target_.tasks.begin() + 5);
    EXPECT_EQ(first_obis_of(first_meter),
              (std::vector<std::string>{OBIS_STR_PROFILE_MONTH, OBIS_STR_PROFILE_DAY, OBIS_STR_PROFILE_HOUR,
                                        OBIS_LOG_EVENT_U, OBIS_CLOCK}));
    const size_t script_counts[] = {2, 2, 2, 20, 1};
    const size_t time_counts[] = {24, 2, 24, 12, 1};
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(first_meter[k].meter_scripts.size(), script_counts[k]);
        EXPECT_EQ(first_meter[k].execution_date_times.size(), time_counts[k]);
    }
    EXPECT_TRUE(captured_logs().empty());
}

TEST_F(TaskBuilderTest, meter_and_policy_come_from_the_gray_list_entry)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(12345678, 0, "meter.local", 80), meter(7, 17, "192.168.1.5", 4059),
                               meter(8, 4294967295u, "h", 0)});
    builder_->build_tasks();
    ASSERT_EQ(target_.meters.size(), 3u);
    const struct {
        const char* id;
        const char* address;
        const char* parameters;
    } expected[] = {{"7", "17", "192.168.1.5:4059"}, {"8", "4294967295", "h:0"}, {"12345678", "6484", "meter.local:80"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].id);
        const DeviceDescription& device = target_.meters[i];
        EXPECT_EQ(device.meter_id, expected[i].id);
        ASSERT_EQ(device.channels.size(), 1u);
        EXPECT_EQ(device.channels[0].connection_type, static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC));
        EXPECT_EQ(device.channels[0].physical_address, expected[i].address);
        EXPECT_EQ(device.channels[0].parameters, expected[i].parameters);
        const MeterAccessPolicy& policy = target_.policies[i];
        EXPECT_EQ(policy.meter_id, expected[i].id);
        EXPECT_EQ(policy.policy_id, 0);
        ASSERT_EQ(policy.security_list.size(), 1u);
        EXPECT_EQ(policy.security_list[0].encrypt_type, EncryptTypes::HighPassword);
        EXPECT_EQ(policy.security_list[0].password, std::string("pw") + expected[i].id);
    }
}

TEST_F(TaskBuilderTest, wrapper_entry_gives_a_wrapper_channel_with_its_server_wport)
{
    GrayListParameters wrapped = meter(9, 0, "10.0.0.9", 4059);
    wrapped.wrapper = true;
    wrapped.server_wport = 3;
    gray_list_->set_gray_list(std::vector<GrayListParameters>{wrapped, meter(10, 0, "10.0.0.10", 4059)});
    builder_->build_tasks();
    ASSERT_EQ(target_.meters.size(), 2u);
    const Channel& w = target_.meters[0].channels.at(0);
    EXPECT_EQ(w.connection_type, static_cast<uint8_t>(ConnectionTypeMeter::TCP_WRAPPER));
    EXPECT_EQ(w.parameters, "10.0.0.9:4059");
    EXPECT_EQ(w.server_wport, 3);
    const Channel& h = target_.meters[1].channels.at(0);
    EXPECT_EQ(h.connection_type, static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC));
}

TEST_F(TaskBuilderTest, inbound_entry_gives_an_inbound_channel_on_its_address_or_the_all_station_address)
{
    GrayListParameters calls = meter(11, 0, "", 0);
    calls.inbound = true;
    GrayListParameters calls_wrapped = meter(12, 300, "", 0);
    calls_wrapped.inbound = true;
    calls_wrapped.wrapper = true;
    gray_list_->set_gray_list(std::vector<GrayListParameters>{calls, calls_wrapped});
    builder_->build_tasks();
    ASSERT_EQ(target_.meters.size(), 2u);
    const Channel& h = target_.meters[0].channels.at(0);
    EXPECT_EQ(h.connection_type, static_cast<uint8_t>(ConnectionTypeMeter::TCP_INBOUND));
    EXPECT_EQ(h.parameters, "hdlc");
    EXPECT_EQ(h.physical_address, "16383");
    const Channel& w = target_.meters[1].channels.at(0);
    EXPECT_EQ(w.parameters, "wrapper");
    EXPECT_EQ(w.physical_address, "300");
}

TEST_F(TaskBuilderTest, meters_beyond_the_signed_32_bit_range_are_logged_and_skipped)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(2147483648u), meter(5), meter(4294967295u), meter(2147483647)});
    clear_captured_logs();
    builder_->build_tasks();
    ASSERT_EQ(target_.meters.size(), 2u);
    EXPECT_EQ(target_.meters[0].meter_id, "5");
    EXPECT_EQ(target_.meters[1].meter_id, "2147483647");
    ASSERT_EQ(target_.tasks.size(), 10u);
    EXPECT_EQ(target_.tasks[9].task_id, 1);
    std::vector<std::string> logs = captured_logs();
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (std::vector<std::string>{"WARNING: Meter number out of range, meter skipped: 2147483648",
                                              "WARNING: Meter number out of range, meter skipped: 4294967295"}));
}

TEST_F(TaskBuilderTest, empty_gray_list_hands_over_three_empty_lists_silently)
{
    target_.tasks = {MeterExchangeTask{}};
    builder_->build_tasks();
    EXPECT_EQ(target_.calls, (std::vector<std::string>{"set_meters", "set_meter_policies", "set_meter_tasks"}));
    EXPECT_TRUE(target_.meters.empty());
    EXPECT_TRUE(target_.policies.empty());
    EXPECT_TRUE(target_.tasks.empty());
    EXPECT_TRUE(captured_logs().empty());
}

TEST_F(TaskBuilderTest, execution_time_tables)
{
    std::vector<std::string> month;
    for (int m = 1; m <= 12; ++m) {
        const std::string mm = (m < 10 ? "0" : "") + std::to_string(m);
        month.push_back("2025-" + mm + "-01 00:12:00");
        month.push_back("2025-" + mm + "-10 00:12:00");
    }
    std::vector<std::string> hour;
    for (int h = 0; h < 24; ++h)
        hour.push_back((h < 10 ? "0" : "") + std::to_string(h) + ":05:00");
    const std::vector<std::string> event_log = {"02:00:00", "04:00:00", "06:00:00", "08:00:00",
                                                "10:00:00", "12:00:00", "14:00:00", "16:00:00",
                                                "18:00:00", "20:00:00", "22:00:00", "00:00:00"};
    const struct {
        std::string obis;
        std::vector<std::string> times;
    } cases[] = {
        {OBIS_STR_PROFILE_MONTH, month},
        {OBIS_STR_PROFILE_DAY, {"01:04:00", "18:04:00"}},
        {OBIS_STR_PROFILE_HOUR, hour},
        {OBIS_LOG_EVENT_U, event_log},
        {OBIS_LOG_EVENT_ACCSESS, event_log},
        {OBIS_LOG_EVENT_QUALITY, event_log},
        {OBIS_CLOCK, {"00:01:00"}},
        {OBIS_STR_METER_NUMBER, {"10:21:31"}},
        {"0.0.99.98.10.255", {}},
        {OBIS_RELAY_DISCONNECT_CONTROL, {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obis);
        EXPECT_EQ(times_of(builder_->get_execution_times(c.obis, 99)), c.times);
    }
    for (const char* obis : {OBIS_LOG_EVENT_I, OBIS_LOG_EVENT_RELE, OBIS_LOG_EVENT_PROG, OBIS_LOG_EVENT_EXT,
                             OBIS_LOG_EVENT_COM, OBIS_LOG_EVENT_DIAGNOS, OBIS_LOG_EVENT_TG_POW})
        EXPECT_EQ(times_of(builder_->get_execution_times(obis)), event_log) << obis;

    // The serial-number time wraps round midnight.
    clock_.set(QDateTime(QDate(2025, 12, 31), QTime(23, 59, 30)));
    EXPECT_EQ(times_of(builder_->get_execution_times(OBIS_STR_METER_NUMBER)), std::vector<std::string>{"00:00:31"});
    EXPECT_EQ(times_of(builder_->get_execution_times(OBIS_STR_PROFILE_MONTH)).front(), "2025-01-01 00:12:00");
}

TEST_F(TaskBuilderTest, script_builders)
{
    const auto text = [](const TaskBuilder::Scripts& scripts) {
        MeterExchangeTask task;
        task.meter_scripts = scripts;
        const std::string all = describe({task});
        return all.substr(all.find('\n') + 1);
    };
    EXPECT_EQ(text(builder_->configure_profile("1.2.3.4.5.6")),
              " script 0 192 7 [1.2.3.4.5.6] 3\n script 0 192 7 [1.2.3.4.5.6] 7\n");
    EXPECT_EQ(text(builder_->configure_profile_month_scripts()), text(builder_->configure_profile(OBIS_STR_PROFILE_MONTH)));
    EXPECT_EQ(text(builder_->configure_profile_day_scripts()), text(builder_->configure_profile(OBIS_STR_PROFILE_DAY)));
    EXPECT_EQ(text(builder_->configure_profile_hour_scripts()), text(builder_->configure_profile(OBIS_STR_PROFILE_HOUR)));
    EXPECT_EQ(text(builder_->configure_clock_script()), " script 0 192 8 [0.0.1.0.0.255] 2\n");
    EXPECT_EQ(text(builder_->configure_enable_relay()), " script 0 195 70 [0.0.96.3.10.255] 2\n");
    EXPECT_EQ(text(builder_->configure_disable_relay()), " script 0 195 70 [0.0.96.3.10.255] 1\n");

    std::string event_logs;
    for (int log = 0; log <= 9; ++log)
        event_logs += text(builder_->configure_profile("0.0.99.98." + std::to_string(log) + ".255"));
    EXPECT_EQ(text(builder_->configure_event_log_scripts()), event_logs);
    EXPECT_EQ(text(builder_->configure_log_event_Tg_pow_scripts()), text(builder_->configure_profile(OBIS_LOG_EVENT_TG_POW)));
}

TEST_F(TaskBuilderTest, standard_set_has_63_distinct_alarm_times_whatever_the_meter_count)
{
    // The keys the alarm timer makes of the tasks: (date, time, repeats), repeated keys collapse.
    for (uint32_t meter_count : {1u, 7u}) {
        SCOPED_TRACE(meter_count);
        std::vector<GrayListParameters> meters;
        for (uint32_t id = 1; id <= meter_count; ++id)
            meters.push_back(meter(id));
        gray_list_->set_gray_list(meters);
        builder_->build_tasks();
        std::set<std::tuple<qint64, int, bool>> keys;
        size_t times = 0;
        for (const MeterExchangeTask& task : target_.tasks) {
            const bool repeats = task.execution_type >= 2 && task.execution_type <= 5;
            for (const ExecutionTimeDate& t : task.execution_date_times) {
                ASSERT_TRUE(t.time.isValid());
                keys.emplace(t.date.isNull() ? -1 : t.date.toJulianDay(), t.time.msecsSinceStartOfDay() / 1000, repeats);
                ++times;
            }
        }
        EXPECT_EQ(keys.size(), 63u);
        EXPECT_EQ(times, 63u * meter_count);
    }
}

TEST_F(TaskBuilderTest, reload_from_task_file_replaces_only_the_tasks)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(1), meter(2)});
    builder_->build_tasks();
    const std::vector<DeviceDescription> meters = target_.meters;
    QObject::connect(&schedule_, &ScheduleFileController::meter_tasks_changed, builder_.get(),
                     &TaskBuilder::load_tasks_from_file);
    target_.calls.clear();

    std::vector<MeterExchangeTask> remote;
    builder_->test_enable_relay(remote, "2", 40);
    builder_->test_change_high_password(remote, "1", "new secret");
    schedule_.save_meter_tasks_to_file(remote);

    EXPECT_EQ(target_.calls, std::vector<std::string>{"set_meter_tasks"});
    ASSERT_EQ(target_.tasks.size(), 2u);
    EXPECT_EQ(describe(target_.tasks),
              "task 40 type 2 priority 0 meters [2]\n script 0 195 70 [0.0.96.3.10.255] 2\n at 10:21:31.000 daily\n"
              "task 0 type 1 priority 0 meters [1]\n script 0 195 15 [0.0.40.0.3.255] 2\n  value 9/QByteArray:new secret\n"
              " at 10:21:31.000 daily\n");
    EXPECT_EQ(target_.meters.size(), meters.size());

    // A later gray list change brings the standard set back and drops the loaded tasks.
    builder_->on_gray_list_changed();
    EXPECT_EQ(target_.tasks.size(), 10u);
    EXPECT_EQ(captured_logs().back(), "INFO: Gray list changed");
}

TEST_F(TaskBuilderTest, failed_reload_keeps_tasks_meters_and_policies)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(1)});
    builder_->build_tasks();
    const std::string tasks_before = describe(target_.tasks);
    target_.calls.clear();
    clear_captured_logs();

    builder_->load_tasks_from_file(); // no file yet
    write_file(QStringLiteral("meters_tasks.xml"), "<meters_tasks><meter_exchange_task>");
    builder_->load_tasks_from_file();

    EXPECT_TRUE(target_.calls.empty());
    EXPECT_EQ(describe(target_.tasks), tasks_before);
    EXPECT_EQ(captured_logs(), (std::vector<std::string>{"WARNING: Can't load meters tasks from file!",
                                                         "WARNING: Can't load meters tasks from file!"}));
}

TEST_F(TaskBuilderTest, load_meters_from_file_hands_over_meters_without_tasks)
{
    builder_->load_meters_from_file();
    EXPECT_EQ(target_.calls, (std::vector<std::string>{"set_meters", "set_meter_policies"}));
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"WARNING: Gray list meters is empty!"});

    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(3), meter(4)});
    target_.calls.clear();
    clear_captured_logs();
    builder_->load_meters_from_file();
    EXPECT_EQ(target_.calls, (std::vector<std::string>{"set_meters", "set_meter_policies"}));
    EXPECT_EQ(target_.meters.size(), 2u);
    EXPECT_EQ(target_.policies.size(), 2u);
    EXPECT_TRUE(captured_logs().empty());
}

TEST_F(TaskBuilderTest, set_period_requests_stops_the_first_task_of_the_meter_that_reads_the_object)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(1), meter(2)});
    builder_->build_tasks();
    target_.calls.clear();

    builder_->set_period_requests("9", OBIS_STR_PROFILE_MONTH, 60);
    EXPECT_TRUE(target_.calls.empty());
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"DEBUG: Can't find meter 9 in tasks"});

    // The first task of meter 2 is its month profile: other objects are not looked for further on.
    builder_->set_period_requests("2", OBIS_STR_PROFILE_HOUR, 60);
    EXPECT_TRUE(target_.calls.empty());

    builder_->set_period_requests("2", OBIS_STR_PROFILE_MONTH, 60);
    EXPECT_EQ(target_.calls, std::vector<std::string>{"set_meter_tasks"});
    ASSERT_EQ(target_.tasks.size(), 10u);
    EXPECT_TRUE(target_.tasks[5].execution_date_times.empty());
    EXPECT_EQ(target_.tasks[0].execution_date_times.size(), 24u);
    EXPECT_EQ(target_.tasks[6].execution_date_times.size(), 2u);
}

TEST_F(TaskBuilderTest, test_task_builders)
{
    std::vector<MeterExchangeTask> tasks = {MeterExchangeTask{}};
    builder_->test_enable_relay(tasks, "5", 9);
    builder_->test_disable_relay(tasks, "6", 10);
    builder_->test_change_high_password(tasks, "7", "abc");
    ASSERT_EQ(tasks.size(), 4u);
    EXPECT_EQ(describe({tasks[1], tasks[2]}),
              "task 9 type 2 priority 0 meters [5]\n script 0 195 70 [0.0.96.3.10.255] 2\n at 10:21:31.000 daily\n"
              "task 10 type 2 priority 0 meters [6]\n script 0 195 70 [0.0.96.3.10.255] 1\n at 10:21:31.000 daily\n");
    EXPECT_EQ(describe({tasks[3]}), "task 0 type 1 priority 0 meters [7]\n script 0 195 15 [0.0.40.0.3.255] 2\n"
                                    "  value 9/QByteArray:abc\n at 10:21:31.000 daily\n");
    EXPECT_EQ(captured_logs(),
              (std::vector<std::string>{"DEBUG: Add test task for enable relay. Meter: 5 task id: 9",
                                        "DEBUG: Add test task for disable relay. Meter: 6 task id: 10",
                                        "DEBUG: Add task for test change high password. Meter: 7"}));
}

TEST_F(TaskBuilderTest, gray_list_changes_hand_over_only_the_meters_that_changed)
{
    gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(100), meter(200), meter(300)});
    builder_->build_tasks();
    const std::string tasks_of_300 = describe({target_.tasks.begin() + 10, target_.tasks.end()});
    target_.calls.clear();

    // 200 leaves, 100 gets a new address, 400 comes: 300 keeps its records, tasks and id.
    GrayList changed = gray_list_->get_gray_list_meters();
    changed.erase(200);
    changed[100].ip = "10.0.0.9";
    changed.emplace(400, meter(400));
    gray_list_->set_gray_list(changed);
    builder_->on_gray_list_changed();

    EXPECT_EQ(target_.calls, std::vector<std::string>{"replace_meters"});
    std::map<std::string, uint16_t> ids;
    for (const MeterExchangeTask& t : target_.tasks)
        ids[t.meter_ids.at(0)] = t.task_id;
    EXPECT_EQ(ids, (std::map<std::string, uint16_t>{{"100", 0}, {"300", 2}, {"400", 1}})); // 400 takes 200's id
    EXPECT_EQ(target_.tasks.size(), 15u);
    EXPECT_EQ(describe({target_.tasks.begin(), target_.tasks.begin() + 5}), tasks_of_300);
    ASSERT_EQ(target_.meters.size(), 3u);
    EXPECT_EQ(target_.meters[1].channels.at(0).parameters, "10.0.0.9:80");
    // Every meter's tasks read from the same lists.
    EXPECT_TRUE(target_.tasks[5].meter_scripts.shares_with(target_.tasks[10].meter_scripts));

    // Nothing changed: nothing handed over.
    target_.calls.clear();
    builder_->on_gray_list_changed();
    EXPECT_TRUE(target_.calls.empty());
}

TEST_F(TaskBuilderTest, a_change_to_any_field_of_an_entry_hands_over_that_meter_alone)
{
    const auto key = [](const char* hex) {
        dlms::SecretKey k;
        EXPECT_TRUE(dlms::SecretKey::from_hex(hex, k));
        return k;
    };
    GrayListParameters ciphered = meter(200);
    ciphered.auth = EncryptTypes::HighGmac;
    ciphered.security = CipheringPolicy::AuthenticatedEncrypted;
    ciphered.block_cipher_key = key("000102030405060708090A0B0C0D0E0F");
    ciphered.authentication_key = key("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
    const std::vector<std::pair<const char*, std::function<void(GrayListParameters&)>>> changes = {
        {"password", [](GrayListParameters& m) { m.password += "x"; }},
        // The same characters, one of them moved from the password to the ip.
        {"password and ip", [](GrayListParameters& m) { m.password = "pw20"; m.ip = "0" + m.ip; }},
        {"address", [](GrayListParameters& m) { m.meter_address = 17; }},
        {"ip", [](GrayListParameters& m) { m.ip = "10.0.0.2"; }},
        {"port", [](GrayListParameters& m) { m.port = 81; }},
        {"serial", [](GrayListParameters& m) { m.serial = true; }},
        {"baud", [](GrayListParameters& m) { m.baud = 19200; }},
        {"parity", [](GrayListParameters& m) { m.parity = "even"; }},
        {"stop bits", [](GrayListParameters& m) { m.stop_bits = 2; }},
        {"wrapper", [](GrayListParameters& m) { m.wrapper = true; }},
        {"server wport", [](GrayListParameters& m) { m.server_wport = 2; }},
        {"inbound", [](GrayListParameters& m) { m.inbound = true; }},
        {"auth", [](GrayListParameters& m) { m.auth = EncryptTypes::LowPassword; }},
        {"security", [](GrayListParameters& m) { m.security = CipheringPolicy::Authenticated; }},
        {"block cipher key", [&](GrayListParameters& m) { m.block_cipher_key = key("000102030405060708090A0B0C0D0E0E"); }},
        {"authentication key unset", [](GrayListParameters& m) { m.authentication_key.clear(); }},
        {"master key set", [&](GrayListParameters& m) { m.master_key = key("00112233445566778899AABBCCDDEEFF"); }},
    };
    for (const auto& [what, change] : changes) {
        gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(100), ciphered, meter(300)});
        builder_->build_tasks();
        GrayList list = gray_list_->get_gray_list_meters();
        change(list[200]);
        gray_list_->set_gray_list(list);
        target_.calls.clear();
        builder_->on_gray_list_changed();
        EXPECT_EQ(target_.calls, std::vector<std::string>{"replace_meters"}) << what;
        EXPECT_EQ(target_.replaced, std::vector<std::string>{"200"}) << what;
        // Changed back: handed over again, as a change.
        gray_list_->set_gray_list(std::vector<GrayListParameters>{meter(100), ciphered, meter(300)});
        target_.replaced.clear();
        builder_->on_gray_list_changed();
        EXPECT_EQ(target_.replaced, std::vector<std::string>{"200"}) << what;
    }
}
