// The profile creator with read positions: catching up after an outage, full tables read by
// capture time, and a restart that goes on where the last run stopped.
#include "backpressure.h"
#include "read_position_store.h"
#include "test_support.h"
#include "varnok5_creator_factory.h"
#include "varnok5_from_profile_generic_creator.h"

#include <memory>

namespace {
const char* const kHour = "1.0.99.1.0.255";
const char* const kLog = "0.0.99.98.1.255";
const std::vector<Column> kColumns = clock_and_registers({"1.0.1.29.0.255"});
const std::vector<Column> kLogColumns = clock_and_registers({"0.0.96.11.1.255"});
const QDateTime kStart(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);

std::vector<dlms::Value> row_at(const QDateTime& t, uint32_t value)
{
    return {time_cell(t.date().year(), t.date().month(), t.date().day(), t.time().hour(), t.time().minute(),
                      t.time().second()),
            dlms::Value::uint32(value)};
}

// Rows of entries `from` to `from + count - 1` of an hourly table that began at kStart.
std::vector<std::vector<dlms::Value>> hourly_rows(uint32_t from, uint32_t count)
{
    std::vector<std::vector<dlms::Value>> rows;
    for (uint32_t e = from; e < from + count; ++e)
        rows.push_back(row_at(kStart.addSecs(3600 * (e - 1)), e));
    return rows;
}

// Send index of a payload: the first 12 bits of its index header.
int send_index(const QByteArray& payload)
{
    return (static_cast<uint8_t>(payload[1]) << 4) | (static_cast<uint8_t>(payload[2]) >> 4);
}

class ProfilePositionsTest : public WorkingDirTest {
protected:
    void SetUp() override
    {
        WorkingDirTest::SetUp();
        start();
    }
    // The creator's last save goes to the relative file name: it must land in the test's directory,
    // not in the one the test was started from.
    void TearDown() override
    {
        creator.reset();
        WorkingDirTest::TearDown();
    }

    // A new creator on the same file, as after a restart.
    void start()
    {
        creator.reset();
        emitted = Emitted();
        ReadPositionSettings settings;
        settings.max_rows_per_poll = 48;
        settings.gate = &gate;
        creator = std::make_unique<Varnok5FromProfileGenericCreator>(settings);
        record(creator.get(), emitted);
    }

    // entries_in_use read as the standard tasks do; returns the forced script, if any.
    std::optional<MeterExchangeScript> poll(const char* table, uint32_t count)
    {
        emitted.forced.clear();
        const auto profile = make_profile(table, kColumns, {}, count);
        EXPECT_FALSE(creator->create_varnok5(profile.get(), meter("42"), read_script(7, table, 7), false));
        EXPECT_LE(emitted.forced.size(), 1u);
        if (emitted.forced.empty())
            return std::nullopt;
        return emitted.forced[0];
    }

    // The meter's answer to a forced script; returns the send indexes of the payloads emitted.
    std::vector<int> answer(const MeterExchangeScript& script, const std::vector<std::vector<dlms::Value>>& rows,
                            uint32_t capacity = 0, const std::vector<Column>& columns = kColumns)
    {
        emitted.payloads.clear();
        emitted.forced.clear();
        const auto profile = make_profile(script.obis.c_str(), columns, rows);
        EXPECT_EQ(profile->set_attribute(8, dlms::Value::uint32(capacity)), 0);
        creator->create_varnok5(profile.get(), meter("42"), script, false);
        std::vector<int> indexes;
        for (const auto& p : emitted.payloads)
            indexes.push_back(send_index(p.second));
        return indexes;
    }

    static std::vector<int> range(int from, int count)
    {
        std::vector<int> v;
        for (int i = from; i < from + count; ++i)
            v.push_back(i);
        return v;
    }

    // First contact with an event log: nothing is sent, but its newest entry is read for its time.
    void first_contact(const char* table, uint32_t count, const QDateTime& newest)
    {
        const auto read = poll(table, count);
        ASSERT_TRUE(read && read->entry_descriptor);
        EXPECT_EQ(read->entry_descriptor->from_entry, count);
        EXPECT_EQ(read->entry_descriptor->to_entry, 1u);
        EXPECT_TRUE(answer(*read, {row_at(newest, 1)}, 0, kLogColumns).empty());
    }

    Backpressure gate{1000, 1 << 30};
    std::unique_ptr<Varnok5FromProfileGenericCreator> creator;
    Emitted emitted;
};

void expect_entries(const std::optional<MeterExchangeScript>& s, uint32_t from, uint32_t count)
{
    ASSERT_TRUE(s);
    EXPECT_EQ(s->index, 2);
    ASSERT_TRUE(s->entry_descriptor);
    EXPECT_FALSE(s->range_descriptor);
    EXPECT_EQ(s->entry_descriptor->from_entry, from);
    EXPECT_EQ(s->entry_descriptor->to_entry, count);
}
} // namespace

TEST_F(ProfilePositionsTest, a_full_outbox_holds_rows_on_the_meter_and_reading_resumes_where_it_stopped)
{
    auto read = poll(kHour, 100);
    expect_entries(read, 99, 2);
    EXPECT_EQ(answer(*read, hourly_rows(99, 2)), range(98, 2));
    const auto before = creator->read_positions()->find("42", kHour);

    gate.update(1000, 0); // the outbox is full
    EXPECT_FALSE(poll(kHour, 103)) << "no rows asked for while holding";
    EXPECT_FALSE(poll(kHour, 106));
    EXPECT_EQ(creator->read_positions()->find("42", kHour), before) << "the position stays";
    EXPECT_EQ(gate.status().value("held_reads").toInt(), 2);

    gate.update(0, 0); // drained
    read = poll(kHour, 106);
    expect_entries(read, 100, 7);
    EXPECT_EQ(answer(*read, hourly_rows(100, 7)), range(99, 7)) << "from the last row delivered on, nothing dropped";
}

TEST_F(ProfilePositionsTest, outage_is_caught_up_over_several_polls_and_across_a_restart)
{
    auto read = poll(kHour, 100);
    expect_entries(read, 99, 2);
    EXPECT_EQ(answer(*read, hourly_rows(99, 2)), range(98, 2));

    // Offline for 200 hours: 48 rows a poll, from the last one delivered on.
    read = poll(kHour, 300);
    expect_entries(read, 100, 48);
    EXPECT_EQ(answer(*read, hourly_rows(100, 48)), range(99, 48));

    start(); // the service restarts; the positions were saved when the old creator went
    read = poll(kHour, 301);
    expect_entries(read, 147, 48);
    EXPECT_EQ(answer(*read, hourly_rows(147, 48)), range(146, 48));

    // Hourly polls go on while the gap closes.
    uint32_t count = 301;
    for (uint32_t from = 194; from <= 241; from += 47) {
        read = poll(kHour, ++count);
        expect_entries(read, from, 48);
        EXPECT_EQ(answer(*read, hourly_rows(from, 48)), range(static_cast<int>(from) - 1, 48));
    }
    read = poll(kHour, 304); // the last partial read ends at the newest entry
    expect_entries(read, 288, 17);
    EXPECT_EQ(answer(*read, hourly_rows(288, 17)), range(287, 17));

    read = poll(kHour, 305); // and the usual hourly poll takes over
    expect_entries(read, 304, 2);
    EXPECT_EQ(answer(*read, hourly_rows(304, 2)), range(303, 2));
}

TEST_F(ProfilePositionsTest, positions_move_only_when_rows_were_delivered)
{
    first_contact(kLog, 10, kStart);
    auto read = poll(kLog, 70);
    expect_entries(read, 10, 48);
    // The buffer read never comes (the meter went away): the next poll asks the same rows.
    start();
    read = poll(kLog, 71);
    expect_entries(read, 10, 48);
}

// A task may select rows itself (an operator's read of last week, or of entries far ahead): they
// are sent, but the rows between the position and the newest must still be read.
TEST_F(ProfilePositionsTest, rows_a_task_selects_itself_are_sent_and_leave_the_position_alone)
{
    auto read = poll(kHour, 100);
    expect_entries(read, 99, 2);
    answer(*read, hourly_rows(99, 2));
    const auto before = creator->read_positions()->find("42", kHour);

    MeterExchangeScript by_time = read_script(7, kHour, 2);
    by_time.range_descriptor = Range_Descriptor{};
    MeterExchangeScript by_entry = read_script(7, kHour, 2);
    by_entry.entry_descriptor = Entry_Descriptor{140, 5, 0, 0};
    struct Case {
        const char* name;
        MeterExchangeScript script;
        std::vector<std::vector<dlms::Value>> rows;
    };
    for (const Case& c : {Case{"old rows by time", by_time, hourly_rows(40, 10)},
                          Case{"rows ahead by entry", by_entry, hourly_rows(140, 5)}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.script, c.rows).size(), c.rows.size()) << "the rows are sent";
        EXPECT_EQ(creator->read_positions()->find("42", kHour), before) << "the position stays";
    }
    read = poll(kHour, 150);
    expect_entries(read, 100, 48);
}

TEST_F(ProfilePositionsTest, event_log_that_fills_up_is_read_by_capture_time)
{
    const QDateTime t10 = kStart.addSecs(3600 * 9);
    first_contact(kLog, 10, t10);
    // The count stays: is the log quiet or full? The capacity is asked once.
    auto read = poll(kLog, 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->index, 8);
    EXPECT_FALSE(read->entry_descriptor);
    EXPECT_FALSE(read->range_descriptor);
    // Full: the records written since first contact are found by time, from the newest entry then.
    EXPECT_TRUE(answer(*read, {}, 10).empty());
    ASSERT_EQ(emitted.forced.size(), 1u);
    read = emitted.forced[0];
    ASSERT_TRUE(read->range_descriptor);
    EXPECT_EQ(read->range_descriptor->from_value.val.toDateTime().time(), QTime(9, 0));
    EXPECT_EQ(answer(*read, {row_at(t10, 1)}, 0, kLogColumns), std::vector<int>{9});

    // Three records later the log still holds 10: they are found by time, the newest last.
    start();
    read = poll(kLog, 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->index, 2);
    ASSERT_TRUE(read->range_descriptor);
    EXPECT_FALSE(read->entry_descriptor);
    EXPECT_EQ(read->range_descriptor->from_value.var_type, 25);
    EXPECT_EQ(read->range_descriptor->from_value.val.toDateTime().time(), QTime(9, 0));
    EXPECT_EQ(read->range_descriptor->from_value.val.toDateTime().date(), QDate(2024, 3, 1));
    const std::vector<std::vector<dlms::Value>> rows = {row_at(t10, 1), row_at(t10.addSecs(60), 2),
                                                        row_at(t10.addSecs(120), 3), row_at(t10.addSecs(180), 4)};
    EXPECT_EQ(answer(*read, rows, 0, kLogColumns), range(6, 4));

    read = poll(kLog, 10);
    ASSERT_TRUE(read && read->range_descriptor);
    EXPECT_EQ(read->range_descriptor->from_value.val.toDateTime().time(), QTime(9, 3));
}

TEST_F(ProfilePositionsTest, log_that_filled_up_unseen_is_read_again_by_capture_time)
{
    first_contact(kLog, 3, kStart.addSecs(3600 * 2));
    auto read = poll(kLog, 5);
    expect_entries(read, 3, 0);
    EXPECT_EQ(answer(*read, hourly_rows(3, 3), 0, kLogColumns), range(2, 3));

    // Offline while the log (capacity 8) took 10 records: entry 5 now holds a later record.
    read = poll(kLog, 8);
    expect_entries(read, 5, 0);
    clear_captured_logs();
    EXPECT_TRUE(answer(*read, hourly_rows(12, 4), 0, kLogColumns).empty()) << "none of these rows is sent";
    EXPECT_TRUE(any_log_contains("the table is full; reading it by capture time"));
    ASSERT_EQ(emitted.forced.size(), 1u);
    read = emitted.forced[0];
    ASSERT_TRUE(read->range_descriptor);
    EXPECT_FALSE(read->entry_descriptor);
    EXPECT_EQ(read->range_descriptor->from_value.val.toDateTime().time(), QTime(4, 0)); // entry 5's time
    EXPECT_EQ(answer(*read, hourly_rows(8, 8), 0, kLogColumns), range(0, 8));
    EXPECT_EQ(creator->read_positions()->find("42", kLog)->capacity, 8);
}

TEST_F(ProfilePositionsTest, cleared_log_is_read_from_its_first_entry)
{
    first_contact(kLog, 50, kStart.addSecs(3600 * 49));
    auto read = poll(kLog, 53);
    expect_entries(read, 50, 0);
    EXPECT_EQ(answer(*read, hourly_rows(50, 4), 0, kLogColumns), range(49, 4));
    read = poll(kLog, 2); // the meter cleared the log and wrote two records since
    expect_entries(read, 1, 2);
    EXPECT_EQ(answer(*read, hourly_rows(1, 2), 0, kLogColumns), range(0, 2));
}

TEST_F(ProfilePositionsTest, switched_off_keeps_no_file_and_reads_by_counts)
{
    creator.reset(); // the fixture's own creator keeps its positions in that file
    QFile::remove(dir_.filePath("read_positions.dat"));
    Varnok5FromProfileGenericCreator plain;
    EXPECT_EQ(plain.read_positions(), nullptr);
    Emitted seen;
    record(&plain, seen);
    const auto profile = make_profile(kLog, kColumns, {}, 10);
    plain.create_varnok5(profile.get(), meter("42"), read_script(7, kLog, 7), false);
    const auto grown = make_profile(kLog, kColumns, {}, 500);
    plain.create_varnok5(grown.get(), meter("42"), read_script(7, kLog, 7), false);
    ASSERT_EQ(seen.forced.size(), 1u);
    EXPECT_EQ(seen.forced[0].entry_descriptor->from_entry, 10u);
    EXPECT_EQ(seen.forced[0].entry_descriptor->to_entry, 0u);
    EXPECT_FALSE(QFile::exists(dir_.filePath("read_positions.dat")));
}

TEST_F(ProfilePositionsTest, only_the_held_profile_creator_owns_the_positions_file)
{
    ReadPositionSettings settings;
    settings.file = QStringLiteral("positions_of_factory.dat");
    Varnok5CreatorFactory factory(system_clock(), settings);
    const auto* held = dynamic_cast<Varnok5FromProfileGenericCreator*>(factory.get_creator(7).get());
    ASSERT_NE(held, nullptr);
    ASSERT_NE(held->read_positions(), nullptr);
    EXPECT_EQ(held->read_positions()->file_name(), "positions_of_factory.dat");
    const auto fresh = factory.create(7);
    EXPECT_EQ(dynamic_cast<Varnok5FromProfileGenericCreator*>(fresh.get())->read_positions(), nullptr);
    EXPECT_EQ(dynamic_cast<Varnok5FromProfileGenericCreator*>(Varnok5CreatorFactory().get_creator(7).get())
                  ->read_positions(),
              nullptr);
}

TEST_F(ProfilePositionsTest, a_first_read_after_its_due_hour_reads_from_the_rows_of_that_time_even_after_a_restart)
{
    MeterExchangeTask task;
    task.meter_ids = {"42"};
    task.meter_scripts = {read_script(7, kHour, 7), read_script(7, kLog, 7), read_script(8, "0.0.1.0.0.255", 2)};
    const QDateTime due = QDateTime::currentDateTime().addSecs(-5 * 3600);
    creator->note_task_due(task, due);
    // The load profile and the event log; the clock has no rows.
    EXPECT_TRUE(creator->read_positions()->first_due("42", kHour));
    EXPECT_TRUE(creator->read_positions()->first_due("42", kLog));
    EXPECT_FALSE(creator->read_positions()->first_due("42", "0.0.1.0.0.255"));
    // Due again an hour later: the first due time stays.
    creator->note_task_due(task, due.addSecs(3600));

    // The session breaks before the rows come; the service restarts.
    const auto broken = poll(kHour, 100);
    ASSERT_TRUE(broken && broken->range_descriptor);
    start();
    const auto read = poll(kHour, 100);
    ASSERT_TRUE(read && read->range_descriptor);
    EXPECT_FALSE(read->entry_descriptor);
    const QDateTime since = read->range_descriptor->from_value.val.toDateTime();
    const QDateTime due_wall(due.date(), QTime(due.time().hour(), due.time().minute(), due.time().second()), Qt::UTC);
    EXPECT_EQ(since, due_wall.addSecs(-2 * 3600));

    // The meter gives its last seven rows: the two before the due time and five since.
    EXPECT_EQ(answer(*read, hourly_rows(94, 7)), range(93, 7));
    EXPECT_EQ(creator->read_positions()->find("42", kHour), position_at(100, 100, -1, kStart.addSecs(3600 * 99)));
    EXPECT_FALSE(creator->read_positions()->first_due("42", kHour));
    // From now on as any table read before, and a later due time is no first one.
    creator->note_task_due(task, QDateTime::currentDateTime());
    EXPECT_FALSE(creator->read_positions()->first_due("42", kHour));
    expect_entries(poll(kHour, 101), 100, 2);

    // The event log, met as late: the records written since the due time are sent, none before.
    const auto log_read = poll(kLog, 30);
    ASSERT_TRUE(log_read && log_read->range_descriptor);
    EXPECT_FALSE(log_read->entry_descriptor);
    EXPECT_EQ(log_read->range_descriptor->from_value.val.toDateTime(), due_wall);
    const std::vector<std::vector<dlms::Value>> records = {
        row_at(due_wall.addSecs(60), 1), row_at(due_wall.addSecs(3600), 2), row_at(due_wall.addSecs(7200), 3)};
    EXPECT_EQ(answer(*log_read, records, 0, kLogColumns), range(27, 3));
    EXPECT_FALSE(creator->read_positions()->first_due("42", kLog));
    // From then on by entry number, from the newest record sent.
    expect_entries(poll(kLog, 31), 30, 0);
}

TEST_F(ProfilePositionsTest, a_record_written_during_a_read_by_time_leaves_the_log_read_by_entry)
{
    MeterExchangeTask task;
    task.meter_ids = {"42"};
    task.meter_scripts = {read_script(7, kLog, 7)};
    const QDateTime due = QDateTime::currentDateTime().addSecs(-5 * 3600);
    creator->note_task_due(task, due);
    const QDateTime due_wall(due.date(), QTime(due.time().hour(), due.time().minute(), due.time().second()), Qt::UTC);

    // Counted at 30; by the time the rows are read the session itself has written entry 31.
    const auto late = poll(kLog, 30);
    ASSERT_TRUE(late && late->range_descriptor);
    const std::vector<std::vector<dlms::Value>> since_due = {row_at(due_wall.addSecs(60), 1),
                                                             row_at(due_wall.addSecs(3600), 2),
                                                             row_at(due_wall.addSecs(7200), 3)};
    std::vector<std::vector<dlms::Value>> answered = since_due;
    answered.push_back(row_at(due_wall.addSecs(7300), 4));
    EXPECT_EQ(answer(*late, answered, 0, kLogColumns), range(26, 4));

    // Entry 30 now holds an earlier record than the last one delivered: the position lags, the
    // table is not full. Sent from the last record delivered on, the log stays read by entry.
    auto read = poll(kLog, 33);
    expect_entries(read, 30, 0);
    clear_captured_logs();
    const std::vector<std::vector<dlms::Value>> entries_30_to_33 = {
        since_due.back(), answered.back(), row_at(due_wall.addSecs(7400), 5), row_at(due_wall.addSecs(7500), 6)};
    EXPECT_EQ(answer(*read, entries_30_to_33, 0, kLogColumns), range(30, 3));
    EXPECT_FALSE(any_log_contains("the table is full"));
    EXPECT_TRUE(emitted.forced.empty());
    EXPECT_EQ(creator->read_positions()->find("42", kLog)->capacity, -1);
    expect_entries(poll(kLog, 34), 33, 0);
}

TEST_F(ProfilePositionsTest, a_first_read_on_time_is_the_last_two_rows_and_ends_the_first_due_time)
{
    MeterExchangeTask task;
    task.meter_ids = {"42"};
    task.meter_scripts = {read_script(7, kHour, 7)};
    creator->note_task_due(task, QDateTime::currentDateTime());
    expect_entries(poll(kHour, 100), 99, 2);
    EXPECT_FALSE(creator->read_positions()->first_due("42", kHour));
}
