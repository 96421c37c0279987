// Profiles and event logs read as the service reads them: by entry and by range, through block
// transfer and HDLC segmentation, with the circular buffer wrapping.
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "sim_fixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <set>
#include <string>

using namespace sim_test;

namespace {

const char kHour[] = "1.0.99.1.0.255";
const char kDay[] = "1.0.98.2.0.255";

sim::LocalSeconds time_of(const dlms::ProfileGenericObject::Row& row)
{
    sim::LocalSeconds t = 0;
    EXPECT_TRUE(sim::from_date_time(row.at(0).as_date_time(), t));
    return t;
}

sim::LocalSeconds at(int y, int mo, int d, int h)
{
    return sim::from_civil(sim::Civil{y, mo, d, h, 0, 0});
}

class ProfileTest : public SimTest {
protected:
    // Capture objects first: they tell the client which column holds times.
    dlms::ProfileGenericObject& profile(SimClient& cl, const char* ln)
    {
        auto& p = cl.object<dlms::ProfileGenericObject>(dlms::cosem_class::ProfileGeneric, ln);
        EXPECT_EQ(cl.get(p, 3), 0);
        EXPECT_EQ(cl.get(p, 7), 0);
        return p;
    }
};

TEST_F(ProfileTest, full_hour_profile_by_entry_travels_in_blocks_and_segments)
{
    start(test_config());  // frozen at 01.03.2024 12:30, ten days of history
    auto cl = open_client();
    auto& p = profile(*cl, kHour);
    ASSERT_EQ(p.capture_objects().size(), 5u);
    EXPECT_EQ(p.capture_objects()[0].logical_name.to_string(), "0.0.1.0.0.255");
    EXPECT_EQ(p.capture_objects()[1].logical_name.to_string(), "1.0.1.29.0.255");
    ASSERT_EQ(p.entries_in_use(), 240u);

    ASSERT_EQ(cl->get(p, 2, dlms::EntrySelector::from_count(1, 0)), 0);
    const auto rows = p.buffer();
    ASSERT_EQ(rows.size(), 240u);
    EXPECT_EQ(time_of(rows.front()), at(2024, 2, 20, 13));
    EXPECT_EQ(time_of(rows.back()), at(2024, 3, 1, 12));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 5u);
        EXPECT_EQ(time_of(rows[i]) - time_of(rows[i - 1]), 3600);
        EXPECT_EQ(rows[i][1].type(), dlms::DataType::UInt32);
    }
    // The answer is far above the 512-byte PDU and the 110-byte frames.
    const sim::MeterCounters& n = sim_->meter(0).counters();
    EXPECT_GT(n.get_blocks, 10u);
    EXPECT_GT(n.frames_out, 4 * n.get_blocks);

    // The same rows without selective access.
    ASSERT_EQ(cl->get(p, 2), 0);
    ASSERT_EQ(p.buffer().size(), rows.size());
    EXPECT_EQ(p.buffer(), rows);
}

TEST_F(ProfileTest, range_read_returns_the_rows_inside_the_bounds)
{
    start(test_config());
    auto cl = open_client();
    auto& p = profile(*cl, kHour);
    const auto from = sim::to_date_time(at(2024, 2, 29, 0));
    const auto to = sim::to_date_time(at(2024, 2, 29, 23));
    ASSERT_EQ(cl->get(p, 2, cl->session().range_for(p, from, to)), 0);
    ASSERT_EQ(p.buffer().size(), 24u);
    EXPECT_EQ(time_of(p.buffer().front()), at(2024, 2, 29, 0));
    EXPECT_EQ(time_of(p.buffer().back()), at(2024, 2, 29, 23));

    // A range before the first entry is empty, not an error.
    ASSERT_EQ(cl->get(p, 2, cl->session().range_for(p, sim::to_date_time(at(2023, 1, 1, 0)),
                                                      sim::to_date_time(at(2023, 1, 2, 0)))), 0);
    EXPECT_TRUE(p.buffer().empty());
}

TEST_F(ProfileTest, entry_reads_of_the_service_count_from_one_and_clamp_to_the_last)
{
    start(test_config());
    auto cl = open_client();
    auto& p = profile(*cl, kHour);
    const uint32_t m = p.entries_in_use();
    struct Row {
        uint32_t from, count;
        std::size_t rows;
        sim::LocalSeconds first;
    } cases[] = {
        {m - 1, 2, 2, at(2024, 3, 1, 11)},  // the hourly poll: the last two entries
        {0, 2, 1, at(2024, 2, 20, 13)},     // a one-entry table as the service asks for it
        {m - 2, 0, 3, at(2024, 3, 1, 10)},  // an event-log poll: from the last seen to the end
        {m, 5, 1, at(2024, 3, 1, 12)},      // past the end: what there is
    };
    for (const Row& r : cases) {
        ASSERT_EQ(cl->get(p, 2, dlms::EntrySelector::from_count(r.from, r.count)), 0);
        ASSERT_EQ(p.buffer().size(), r.rows) << r.from << "+" << r.count;
        EXPECT_EQ(time_of(p.buffer().front()), r.first) << r.from << "+" << r.count;
    }
    ASSERT_EQ(cl->get(p, 2, dlms::EntrySelector::from_count(m + 1, 2)), 0);
    EXPECT_TRUE(p.buffer().empty());
}

TEST_F(ProfileTest, column_selection_by_entry_and_invalid_selections)
{
    start(test_config());
    auto cl = open_client();
    auto& p = profile(*cl, kHour);
    dlms::EntrySelector sel = dlms::EntrySelector::from_count(1, 3);
    sel.from_column = 2;
    sel.to_column = 3;
    ASSERT_EQ(cl->get(p, 2, sel), 0);
    ASSERT_EQ(p.buffer().size(), 3u);
    EXPECT_EQ(p.buffer()[0].size(), 2u);

    sel.to_column = 9;  // there are five columns
    EXPECT_EQ(cl->get(p, 2, sel), dlms::OtherReason);
    // Selective access exists for the buffer only.
    EXPECT_EQ(cl->get(p, 7, dlms::EntrySelector::from_count(1, 1)), dlms::OtherReason);
}

TEST_F(ProfileTest, full_buffer_wraps_and_drops_the_oldest_entry)
{
    sim::SimulatorConfig c = test_config();
    c.profile_entries = 24;
    start(c);
    auto cl = open_client();
    auto& p = profile(*cl, kHour);
    ASSERT_EQ(cl->get(p, 8), 0);
    EXPECT_EQ(p.profile_entries(), 24u);
    EXPECT_EQ(p.entries_in_use(), 24u);
    ASSERT_EQ(cl->get(p, 2, dlms::EntrySelector::from_count(1, 1)), 0);
    EXPECT_EQ(time_of(p.buffer().at(0)), at(2024, 2, 29, 13));

    sim_->clock().advance(3600);
    ASSERT_EQ(cl->get(p, 7), 0);
    EXPECT_EQ(p.entries_in_use(), 24u);
    ASSERT_EQ(cl->get(p, 2, dlms::EntrySelector::from_count(1, 0)), 0);
    ASSERT_EQ(p.buffer().size(), 24u);
    EXPECT_EQ(time_of(p.buffer().front()), at(2024, 2, 29, 14));
    EXPECT_EQ(time_of(p.buffer().back()), at(2024, 3, 1, 13));
}

TEST_F(ProfileTest, simulated_time_fills_profiles)
{
    start(test_config());
    auto cl = open_client();
    auto& hour = profile(*cl, kHour);
    auto& day = profile(*cl, kDay);
    const uint32_t hours = hour.entries_in_use(), days = day.entries_in_use();
    sim_->clock().advance(12 * 3600);  // past midnight
    ASSERT_EQ(cl->get(hour, 7), 0);
    ASSERT_EQ(cl->get(day, 7), 0);
    EXPECT_EQ(hour.entries_in_use(), hours + 12);
    EXPECT_EQ(day.entries_in_use(), days + 1);
}

TEST_F(ProfileTest, daily_totals_grow_by_the_sum_of_the_hours_between_them)
{
    start(test_config());
    auto cl = open_client();
    auto& hour = profile(*cl, kHour);
    auto& day = profile(*cl, kDay);
    ASSERT_EQ(cl->get(hour, 2), 0);
    ASSERT_EQ(cl->get(day, 2), 0);
    const auto days = day.buffer();
    ASSERT_EQ(days.size(), 10u);
    for (std::size_t d = 1; d < days.size(); ++d) {
        const sim::LocalSeconds from = time_of(days[d - 1]), to = time_of(days[d]);
        EXPECT_EQ(to - from, 86400);
        for (std::size_t col = 1; col <= 4; ++col) {
            uint64_t sum = 0;
            for (const auto& h : hour.buffer())
                if (time_of(h) > from && time_of(h) <= to)
                    sum += h[col].as_uint64();
            EXPECT_EQ(days[d][col].as_uint64() - days[d - 1][col].as_uint64(), sum) << "column " << col;
        }
        EXPECT_GT(days[d][1].as_uint64(), days[d - 1][1].as_uint64());  // somebody lives there
    }
}

TEST_F(ProfileTest, event_logs_have_the_columns_the_payloads_expect)
{
    sim::SimulatorConfig c = test_config();
    c.events_per_day = 6;
    start(c);
    auto cl = open_client();
    const std::size_t columns[10] = {5, 2, 2, 4, 2, 5, 5, 2, 2, 2};
    for (int log = 0; log < 10; ++log) {
        const std::string ln = "0.0.99.98." + std::to_string(log) + ".255";
        auto& p = profile(*cl, ln.c_str());
        ASSERT_EQ(p.capture_objects().size(), columns[log]) << ln;
        EXPECT_EQ(p.capture_objects()[0].class_id, 8);
        EXPECT_EQ(p.capture_objects()[0].logical_name.to_string(), "0.0.1.0.0.255");
        EXPECT_EQ(p.capture_objects()[1].logical_name.to_string(), "0.0.96.11." + std::to_string(log) + ".255");
        ASSERT_GT(p.entries_in_use(), 10u) << ln;
        ASSERT_EQ(cl->get(p, 2, dlms::EntrySelector::from_count(p.entries_in_use() - 3, 0)), 0);
        ASSERT_EQ(p.buffer().size(), 4u);
        for (const auto& row : p.buffer()) {
            ASSERT_EQ(row.size(), columns[log]);
            EXPECT_EQ(row[0].type(), dlms::DataType::DateTime);
            for (std::size_t i = 1; i < row.size(); ++i)
                EXPECT_TRUE(row[i].is_integer()) << ln << " cell " << i;
        }
    }
}

// The file that SIGUSR2 writes lists what the logs answer over the air, entry for entry.
TEST_F(ProfileTest, event_log_file_lists_every_entry_the_logs_answer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    sim::SimulatorConfig c = test_config();
    c.meters = 2;
    c.events_per_day = 6;
    c.event_logs = dir.filePath("event_logs.txt");
    start(c);
    std::set<std::string> over_the_air;
    auto cl = open_client(1);
    for (int log = 0; log < 10; ++log) {
        const std::string ln = "0.0.99.98." + std::to_string(log) + ".255";
        auto& p = profile(*cl, ln.c_str());
        ASSERT_EQ(cl->get(p, 2), 0) << ln;
        for (const auto& row : p.buffer()) {
            const sim::Civil t = sim::to_civil(time_of(row));
            std::string line = QString::asprintf("%u %d %04d-%02d-%02dT%02d:%02d:%02d", sim_->meter(1).number(), log,
                                                 t.year, t.month, t.day, t.hour, t.minute, t.second)
                                   .toStdString();
            for (std::size_t i = 1; i < row.size(); ++i)
                line += ' ' + std::to_string(row[i].as_uint64());
            over_the_air.insert(line);
        }
    }
    ASSERT_GT(over_the_air.size(), 100u);

    sim_->write_event_logs();
    QFile file(c.event_logs);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::set<std::string> listed;
    std::size_t first_meter_lines = 0;
    const std::string first_meter = std::to_string(sim_->meter(0).number()) + ' ';
    const std::string second_meter = std::to_string(sim_->meter(1).number()) + ' ';
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const std::string line = raw.toStdString();
        if (line.rfind(second_meter, 0) == 0)
            listed.insert(line);
        else if (line.rfind(first_meter, 0) == 0)
            ++first_meter_lines;
        else
            EXPECT_TRUE(line.empty()) << line;
    }
    EXPECT_EQ(listed, over_the_air);
    EXPECT_GT(first_meter_lines, 100u);
}

TEST_F(ProfileTest, same_seed_gives_the_same_data)
{
    std::vector<dlms::ProfileGenericObject::Row> first;
    for (int run = 0; run < 2; ++run) {
        start(test_config());
        auto cl = open_client();
        auto& p = profile(*cl, "0.0.99.98.0.255");
        ASSERT_EQ(cl->get(p, 2), 0);
        if (run == 0)
            first = p.buffer();
        else
            EXPECT_EQ(p.buffer(), first);
    }
    EXPECT_FALSE(first.empty());
}

}  // namespace
