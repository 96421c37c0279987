// Retries within the period: a meter task that ended no_answer or partially completed is polled
// again after its pause, a bounded number of times, until the task is due again.
#include "engine_harness.h"
#include "retry_plan.h"
#include "retry_settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {
const std::string kRetriedProfile = "1.0.99.1.0.255";
const QTime kRetriedAt(0, 5, 0);
constexpr qint64 kRetryMinuteMs = 60 * 1000;

// Due at five past every hour, as the hour profile is.
MeterExchangeTask hourly_task(uint16_t task_id, std::vector<std::string> meter_ids)
{
    MeterExchangeTask task = make_task(task_id, std::move(meter_ids), {kRetriedProfile}, kRetriedAt);
    task.execution_date_times = {};
    for (int hour = 0; hour < 24; ++hour)
        task.execution_date_times.push_back(ExecutionTimeDate{QTime(hour, 5, 0), QDate()});
    return task;
}

struct Retries : Engine {
    Retries()
    {
        RetrySettings settings;
        settings.hourly_pauses_min = {5, 15, 30};
        manager.set_retry_settings(settings);
        // Each meter on a line of its own, so that only the rules order them.
        std::vector<DeviceDescription> meters;
        std::vector<MeterAccessPolicy> policies;
        int port = 4059;
        for (const char* id : {"101", "102", "103"}) {
            meters.push_back(make_meter(id));
            meters.back().channels.front().parameters = "127.0.0.1:" + std::to_string(port++);
            policies.push_back(make_policy(id));
        }
        manager.set_meters(meters);
        manager.set_meter_policies(policies);
        manager.set_meter_tasks({hourly_task(1, {"101"})});
    }
    void minutes_pass(int minutes)
    {
        clock.advance_ms(minutes * kRetryMinuteMs);
        manager.check_retries();
        pump();
    }
    void no_answer()
    {
        link.answer_time_out();
        pump();
    }
    int tries(const std::string& meter) const { return link.count("connect " + meter); }
};
} // namespace

// What happens to meter 101's hourly task after a first try that failed; every case ends with the
// meter's status, the tries it got and the retries counted.
TEST(Retries, rules_table)
{
    struct Case {
        const char* name;
        std::function<void(Retries&)> after_first_try;
        int tries;
        Status_execute_task status;
        uint64_t retries_run;
    };
    const std::vector<Case> cases = {
        {"no answer, then an answer at the first retry",
         [](Retries& e) {
             e.no_answer();
             e.minutes_pass(4);
             EXPECT_EQ(e.tries("101"), 1) << "the pause has not ended";
             e.minutes_pass(1);
             e.serve_meter({true});
         },
         2, Status_execute_task::done, 1},
        {"partly done, then in full",
         [](Retries& e) {
             e.serve_meter({false});
             EXPECT_EQ(e.status_of("101", 1).status, Status_execute_task::partially_completed);
             e.minutes_pass(5);
             e.serve_meter({true});
         },
         2, Status_execute_task::done, 1},
        {"silent on every try: three retries after 5, 15 and 30 minutes, then none",
         [](Retries& e) {
             e.no_answer();
             for (int pause : {5, 15, 30}) {
                 e.minutes_pass(pause - 1);
                 const int before = e.tries("101");
                 e.minutes_pass(1);
                 EXPECT_EQ(e.tries("101"), before + 1) << "pause " << pause;
                 e.no_answer();
             }
             e.minutes_pass(60 * 3);
         },
         4, Status_execute_task::no_answer, 3},
        {"the period ends before the retry: the task's next try is its only one",
         [](Retries& e) {
             e.serve_meter({false});
             e.minutes_pass(2);
             e.alarm_at(QTime(1, 5, 0));
             e.serve_meter({true});
             e.minutes_pass(60);
         },
         2, Status_execute_task::done, 0},
        {"the pair is still in progress when it is due again: no retry of the old try",
         [](Retries& e) {
             e.link.accept_password();
             e.alarm_at(QTime(1, 5, 0)); // overran: not queued twice
             e.executor.finish(false);
             e.pump();
             e.minutes_pass(60);
         },
         1, Status_execute_task::partially_completed, 0},
        {"the outbox is full: the retry waits behind the gate, then runs",
         [](Retries& e) {
             e.no_answer();
             e.manager.set_reads_held(true);
             e.minutes_pass(20);
             EXPECT_EQ(e.tries("101"), 1) << "no retry while reads are held back";
             EXPECT_EQ(e.manager.status().retries_waiting, 1u);
             e.manager.set_reads_held(false);
             e.minutes_pass(0);
             e.serve_meter({true});
         },
         2, Status_execute_task::done, 1},
        {"reads held back during the try: the gate polls it again, no retry besides",
         [](Retries& e) {
             e.manager.set_reads_held(true);
             e.link.accept_password();
             e.manager.note_held_read("101");
             e.executor.finish(false);
             e.pump();
             e.minutes_pass(20);
             e.manager.set_reads_held(false);
             e.pump();
             e.serve_meter({true});
             e.minutes_pass(60);
         },
         2, Status_execute_task::done, 0},
        {"the meter leaves the gray list before its retry",
         [](Retries& e) {
             e.no_answer();
             e.manager.set_meters({make_meter("102")});
             e.minutes_pass(10);
             EXPECT_EQ(e.manager.status().retries_waiting, 0u);
         },
         1, Status_execute_task::no_answer, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Retries e;
        e.alarm_at(kRetriedAt);
        c.after_first_try(e);
        EXPECT_EQ(e.tries("101"), c.tries);
        EXPECT_EQ(e.status_of("101", 1).status, c.status);
        EXPECT_EQ(e.manager.status().retries_run, c.retries_run);
        EXPECT_TRUE(e.manager.is_idle());
    }
}

TEST(Retries, a_successful_retry_leaves_done_and_is_counted_in_its_round)
{
    Retries e;
    e.alarm_at(kRetriedAt);
    e.no_answer();
    EXPECT_EQ(e.manager.status().last_round.meters_no_answer, 1u);
    EXPECT_EQ(e.manager.status().retries_waiting, 1u);
    e.minutes_pass(5);
    e.serve_meter({true});
    const PollingStatus s = e.manager.status();
    EXPECT_EQ(e.status_of("101", 1).status, Status_execute_task::done);
    EXPECT_EQ(s.last_round.meters_done, 1u);
    EXPECT_EQ(s.last_round.retries, 1u);
    EXPECT_EQ(s.last_round.retries_done, 1u);
    EXPECT_EQ(s.retries_waiting, 0u);
    EXPECT_EQ(s.retries_run, 1u);
    EXPECT_EQ(s.retries_done, 1u);
}

TEST(Retries, never_go_before_the_first_tries_of_a_due_round)
{
    Retries e;
    e.manager.set_max_sessions(1);
    e.manager.set_meter_tasks({hourly_task(1, {"101"}), make_task(2, {"102", "103"}, {kRetriedProfile}, QTime(0, 10))});
    e.alarm_at(kRetriedAt);
    e.no_answer();
    // 101's pause ends while 102 and 103 are due and waiting.
    e.alarm_at(QTime(0, 10));
    e.minutes_pass(6);
    e.serve_meter({true});
    e.minutes_pass(0);
    e.serve_meter({true});
    e.minutes_pass(0);
    e.serve_meter({true});
    EXPECT_EQ(e.link.calls, (std::vector<std::string>{"connect 101", "connect 102", "disconnect 102", "connect 103",
                                                      "disconnect 103", "connect 101", "disconnect 101"}));
    EXPECT_TRUE(e.manager.is_idle());
    EXPECT_EQ(e.status_of("101", 1).status, Status_execute_task::done);
}

TEST(Retries, belong_to_one_task_when_a_meters_tasks_share_their_id)
{
    // As in the standard set: the day profile and the hour profile of a meter have one task id.
    const std::string day_profile = "1.0.98.2.0.255";
    Retries e;
    RetrySettings settings;
    settings.hourly_pauses_min = {5};
    settings.daily_pauses_min = {30};
    e.manager.set_retry_settings(settings);
    e.manager.set_meter_tasks({hourly_task(1, {"101"}), make_task(1, {"101"}, {day_profile}, QTime(1, 4))});
    e.alarm_at(QTime(1, 4));
    e.no_answer(); // the day profile: a retry in 30 minutes
    e.alarm_at(QTime(1, 5));
    e.serve_meter({true}); // the hour profile is due and done: the day profile's period goes on
    e.minutes_pass(29);
    EXPECT_EQ(e.tries("101"), 2);
    e.minutes_pass(1);
    EXPECT_EQ(e.tries("101"), 3);
    e.serve_meter({true});
    ASSERT_FALSE(e.executor.executed.empty());
    EXPECT_EQ(e.executor.executed.back().obis, day_profile);
    EXPECT_EQ(e.manager.status().retries_done, 1u);
    EXPECT_TRUE(e.manager.is_idle());
}

TEST(Retries, a_try_that_broke_off_resumes_at_the_object_it_broke_on_and_reads_the_ones_before_it_last)
{
    // Three logs read as the event-log task reads them: layout and entries in use, then the rows
    // that the entries in use ask for.
    const std::string a = "0.0.99.98.0.255", b = "0.0.99.98.1.255", c = "0.0.99.98.2.255";
    Retries e;
    MeterExchangeTask task = hourly_task(1, {"101"});
    task.meter_scripts = {make_script(a, 3), make_script(a, 7), make_script(b, 3),
                          make_script(b, 7), make_script(c, 3), make_script(c, 7)};
    e.manager.set_meter_tasks({task});
    const auto run_from = [&](std::size_t first) {
        const std::vector<std::string> all = e.executor.executed_names();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    };

    e.alarm_at(kRetriedAt);
    e.link.accept_password();
    for (int i = 0; i < 3; ++i)
        e.executor.finish(true);
    e.manager.add_script_force(make_script(b, 2)); // b's rows, asked for by its entries in use
    e.executor.finish(true);
    e.no_answer(); // while b's rows are read
    ASSERT_EQ(e.executor.executed_names().back(), b + "/2");

    std::size_t seen = e.executor.executed.size();
    e.minutes_pass(5);
    e.serve_meter({true, true, true, true, true, true});
    EXPECT_EQ(run_from(seen), (std::vector<std::string>{b + "/3", b + "/7", c + "/3", c + "/7", a + "/3", a + "/7"}));
    EXPECT_EQ(e.status_of("101", 1).status, Status_execute_task::done);

    // Read in full: the next period starts at the beginning; c fails there.
    seen = e.executor.executed.size();
    e.alarm_at(QTime(1, 5));
    e.serve_meter({true, true, true, true, false, true});
    EXPECT_EQ(run_from(seen), (std::vector<std::string>{a + "/3", a + "/7", b + "/3", b + "/7", c + "/3", c + "/7"}));
    EXPECT_EQ(e.status_of("101", 1).status, Status_execute_task::partially_completed);

    // Due again before its retry: the next period's first try starts at c all the same.
    seen = e.executor.executed.size();
    e.alarm_at(QTime(2, 5));
    e.serve_meter({true, true, true, true, true, true});
    EXPECT_EQ(run_from(seen), (std::vector<std::string>{c + "/3", c + "/7", a + "/3", a + "/7", b + "/3", b + "/7"}));
    EXPECT_EQ(e.status_of("101", 1).status, Status_execute_task::done);
    EXPECT_EQ(e.manager.status().retries_run, 1u);
}

TEST(Retries, pause_runs_on_the_monotonic_clock_whatever_the_wall_clock_does)
{
    Retries e;
    e.alarm_at(kRetriedAt);
    e.no_answer();
    e.clock.set(e.clock.now().addSecs(3600 * 5)); // a step forward: no time has passed
    e.minutes_pass(0);
    EXPECT_EQ(e.tries("101"), 1);
    e.clock.set(e.clock.now().addSecs(-3600 * 24)); // and back
    e.minutes_pass(5);
    EXPECT_EQ(e.tries("101"), 2);
}

TEST(Retries, switched_off_by_an_empty_list)
{
    Retries e;
    RetrySettings off;
    off.hourly_pauses_min = {};
    e.manager.set_retry_settings(off);
    e.alarm_at(kRetriedAt);
    e.no_answer();
    e.minutes_pass(120);
    EXPECT_EQ(e.tries("101"), 1);
    EXPECT_EQ(e.manager.status().retries_waiting, 0u);
}

TEST(Retries, kind_of_a_task_by_its_due_times)
{
    const auto daily_at = [](std::vector<QTime> times) {
        MeterExchangeTask t;
        for (const QTime& time : times)
            t.execution_date_times.push_back(ExecutionTimeDate{time, QDate()});
        return t;
    };
    MeterExchangeTask monthly;
    monthly.execution_date_times.push_back(ExecutionTimeDate{QTime(0, 5), QDate(2024, 1, 1)});
    monthly.execution_date_times.push_back(ExecutionTimeDate{QTime(0, 5), QDate(2024, 1, 10)});
    std::vector<QTime> every_two_hours;
    for (int h = 2; h <= 24; h += 2)
        every_two_hours.push_back(QTime(h % 24, 0));
    const struct {
        const char* name;
        MeterExchangeTask task;
        RetrySettings::Kind kind;
    } cases[] = {
        {"hour profile", hourly_task(1, {}), RetrySettings::Kind::Hourly},
        {"event logs every two hours", daily_at(every_two_hours), RetrySettings::Kind::Hourly},
        {"twice a day across midnight, an hour apart", daily_at({QTime(23, 30), QTime(0, 30)}),
         RetrySettings::Kind::Hourly},
        {"day profile at 01:04 and 18:04", daily_at({QTime(1, 4), QTime(18, 4)}), RetrySettings::Kind::Daily},
        {"clock check once a day", daily_at({QTime(0, 1)}), RetrySettings::Kind::Daily},
        {"no times", daily_at({}), RetrySettings::Kind::Daily},
        {"month profile on the 1st and the 10th", monthly, RetrySettings::Kind::Monthly},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_kind_of(c.task), c.kind) << c.name;
}

TEST(RetrySettingsTest, pauses_as_written_in_settings_ini)
{
    const struct {
        const char* text;
        bool ok;
        std::vector<int> pauses;
    } cases[] = {
        {"5,15,30", true, {5, 15, 30}},
        {" 60 , 360 ", true, {60, 360}},
        {"", true, {}},
        {"0", true, {}},
        {"5,0", false, {}},
        {"5,x", false, {}},
        {"-5", false, {}},
        {"44641", false, {}},
        {"1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> pauses{99};
        QString error;
        EXPECT_EQ(RetrySettings::parse_pauses(QString::fromLatin1(c.text), pauses, error), c.ok) << c.text;
        EXPECT_EQ(pauses, c.pauses) << c.text;
        EXPECT_EQ(error.isEmpty(), c.ok) << c.text << ": " << error.toStdString();
    }

    QTemporaryDir dir;
    const QString ini = dir.filePath("settings.ini");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[retries]\nhourly_pauses_min=2,4\ndaily_pauses_min=\nmonthly_pauses_min=often\n");
    file.close();
    const RetrySettings read = RetrySettings::read(ini);
    EXPECT_EQ(read.hourly_pauses_min, (std::vector<int>{2, 4}));
    EXPECT_TRUE(read.daily_pauses_min.empty());
    EXPECT_EQ(read.monthly_pauses_min, RetrySettings().monthly_pauses_min) << "unusable: the default";
    const RetrySettings defaults = RetrySettings::read(dir.filePath("none.ini"));
    EXPECT_EQ(defaults.hourly_pauses_min, (std::vector<int>{5, 15, 30}));
}
