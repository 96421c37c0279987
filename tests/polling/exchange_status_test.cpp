#include "exchange_status_controller.h"
#include "relay_status_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Store {
    ManualClock clock{QDateTime(QDate(2024, 3, 10), QTime(12, 0, 0))};
    ExchangeStatusController store{clock};
    std::vector<MeterExchangeStatus> signalled;

    Store()
    {
        QObject::connect(&store, &ExchangeStatusController::status_execute_task_changed,
                         [this](const MeterExchangeStatus& s) { signalled.push_back(s); });
    }
    const std::vector<MeterExchangeStatus>& entries(uint32_t key) { return store.get_exchange_statuses().at(key); }
};

constexpr auto waiting = Status_execute_task::wait_begin_starting_execute;
} // namespace

TEST(ExchangeStatusController, created_entry_carries_begin_time_and_no_end)
{
    Store s;
    s.store.create_exchange_status(4, "101", waiting, 0);
    ASSERT_EQ(s.entries(101).size(), 1u);
    const MeterExchangeStatus& e = s.entries(101).front();
    EXPECT_EQ(e.begin_execute_task, s.clock.now());
    EXPECT_FALSE(e.end_execute_task.isValid());
    EXPECT_EQ(e.status, waiting);
    EXPECT_TRUE(s.signalled.empty());
}

TEST(ExchangeStatusController, status_change_reaches_the_newest_run_not_the_first)
{
    Store s;
    s.store.create_exchange_status(4, "101", waiting, 0);
    s.store.set_exchange_status("101", 4, Status_execute_task::done);
    s.clock.advance_ms(3600 * 1000);
    s.store.create_exchange_status(4, "101", waiting, 0);
    s.store.set_exchange_status("101", 4, Status_execute_task::no_answer);

    ASSERT_EQ(s.entries(101).size(), 2u);
    EXPECT_EQ(s.entries(101)[0].status, Status_execute_task::done);
    EXPECT_EQ(s.entries(101)[1].status, Status_execute_task::no_answer);
    EXPECT_EQ(s.entries(101)[1].end_execute_task, s.clock.now());
    ASSERT_EQ(s.signalled.size(), 2u);
    EXPECT_EQ(s.signalled[1].status, Status_execute_task::no_answer);
}

TEST(ExchangeStatusController, runs_queued_together_are_resolved_in_queue_order)
{
    Store s;
    s.store.create_exchange_status(4, "101", waiting, 0);
    s.store.create_exchange_status(4, "101", waiting, 0);
    s.store.set_exchange_status("101", 4, Status_execute_task::done);
    EXPECT_EQ(s.entries(101)[0].status, Status_execute_task::done);
    EXPECT_EQ(s.entries(101)[1].status, waiting);
    s.store.set_exchange_status("101", 4, Status_execute_task::partially_completed);
    EXPECT_EQ(s.entries(101)[1].status, Status_execute_task::partially_completed);
}

TEST(ExchangeStatusController, runs_waiting_or_in_progress_are_kept_however_many_are_queued)
{
    // A meter's tasks of one id, all due while the first of them is in session.
    const std::vector<Status_execute_task> ends = {Status_execute_task::no_answer, Status_execute_task::done,
                                                   Status_execute_task::partially_completed};
    ASSERT_GT(ends.size(), ExchangeStatusController::max_runs_per_task);
    Store s;
    s.store.create_exchange_status(4, "101", Status_execute_task::done, 0);
    for (std::size_t run = 0; run < ends.size(); ++run)
        s.store.create_exchange_status(4, "101", waiting, 0);
    ASSERT_EQ(s.entries(101).size(), ends.size()) << "only the finished run goes";
    for (const Status_execute_task end : ends)
        s.store.set_exchange_status("101", 4, end);
    for (std::size_t run = 0; run < ends.size(); ++run)
        EXPECT_EQ(s.entries(101)[run].status, ends[run]) << "run " << run;
}

TEST(ExchangeStatusController, history_per_pair_is_bounded_and_keeps_the_newest_runs)
{
    Store s;
    s.store.create_exchange_status(9, "101", Status_execute_task::done, 0); // another task of the meter
    for (int run = 0; run < 1000; ++run) {
        s.clock.advance_ms(1000);
        s.store.create_exchange_status(4, "101", waiting, 0);
        s.store.set_exchange_status("101", 4, Status_execute_task::done);
    }
    const auto& entries = s.entries(101);
    ASSERT_EQ(entries.size(), ExchangeStatusController::max_runs_per_task + 1);
    EXPECT_EQ(entries.front().task_id, 9);
    EXPECT_EQ(entries.back().begin_execute_task, s.clock.now());
    EXPECT_LE(entries.capacity(), 2 * (ExchangeStatusController::max_runs_per_task + 1));
}

TEST(ExchangeStatusController, unknown_pair_is_neither_changed_nor_signalled)
{
    Store s;
    s.store.set_exchange_status("101", 4, Status_execute_task::done);
    MeterExchangeStatus absent;
    absent.meter_id = "101";
    s.store.change_exchange_status(absent);
    EXPECT_TRUE(s.store.get_exchange_statuses().empty());
    EXPECT_TRUE(s.signalled.empty());
}

TEST(ExchangeStatusController, entry_without_begin_time_is_not_set)
{
    Store s;
    MeterExchangeStatus entry;
    entry.meter_id = "101";
    entry.task_id = 4;
    entry.status = waiting;
    s.store.add_exchange_status(entry);
    s.store.set_exchange_status("101", 4, Status_execute_task::done);
    EXPECT_EQ(s.entries(101).front().status, waiting);
    EXPECT_TRUE(s.signalled.empty());
}

TEST(ExchangeStatusController, meter_text_must_match_even_when_keys_do)
{
    Store s;
    s.store.create_exchange_status(4, "12", waiting, 0);
    EXPECT_TRUE(s.store.find_exchange_status_by_meter_id_task_id("12", 4).has_value());
    EXPECT_FALSE(s.store.find_exchange_status_by_meter_id_task_id("012", 4).has_value());
    EXPECT_EQ(s.store.get_exchange_statuses().count(12), 1u);
}

TEST(ExchangeStatusController, removals)
{
    Store s;
    s.store.create_exchange_status(4, "12", waiting, 0);
    s.store.create_exchange_status(4, "012", waiting, 0);
    s.store.create_exchange_status(5, "12", waiting, 0);
    s.store.create_exchange_status(4, "13", waiting, 0);

    s.store.remove_exchange_status_from_meter("12", 4); // every entry of task 4 under key 12
    ASSERT_EQ(s.entries(12).size(), 1u);
    EXPECT_EQ(s.entries(12).front().task_id, 5);

    s.store.remove_meter_with_statuses(std::string("12"));
    s.store.remove_meter_with_statuses(std::string("77")); // no entries: nothing happens
    EXPECT_EQ(s.store.get_exchange_statuses().count(12), 0u);
    s.store.remove_meter_with_statuses(13u);
    EXPECT_TRUE(s.store.get_exchange_statuses().empty());
}

TEST(RelayStatusController, picks_runs_of_tasks_that_switch_the_relay_by_exact_obis)
{
    Store s;
    std::vector<MeterExchangeTask> tasks(3);
    tasks[0].task_id = 1;
    tasks[0].meter_scripts.push_back(MeterExchangeScript{195, 70, "0.0.96.3.10.255", 1, {}, {}, {}, 0});
    tasks[1].task_id = 2;
    tasks[1].meter_scripts.push_back(MeterExchangeScript{195, 70, "0.0.96.3.10.255 ", 1, {}, {}, {}, 0});
    tasks[2].task_id = 3;
    tasks[2].meter_scripts.push_back(MeterExchangeScript{192, 8, "0.0.1.0.0.255", 2, {}, {}, {}, 0});
    const RelayStatusController view(tasks, s.store);

    EXPECT_TRUE(view.get_relay_statuses().empty());
    for (uint16_t task = 1; task <= 3; ++task) {
        s.store.create_exchange_status(task, "101", waiting, 0);
        s.store.create_exchange_status(task, "102", waiting, 0);
    }
    const std::vector<MeterExchangeStatus> relay = view.get_relay_statuses();
    ASSERT_EQ(relay.size(), 2u);
    for (const MeterExchangeStatus& e : relay)
        EXPECT_EQ(e.task_id, 1);

    tasks[2].meter_scripts.front().obis = "0.0.96.3.10.255"; // the view follows the list it was given
    EXPECT_EQ(view.get_relay_statuses().size(), 4u);
}
