// Load-profile payloads and the choice of rows to read after entries_in_use.
#include "test_support.h"
#include "varnok5_from_profile_generic_creator.h"

#include <optional>

namespace {
const char* const kHour = "1.0.99.1.0.255";
const std::vector<Column> kColumns = clock_and_registers({"1.0.1.29.0.255", "1.0.2.29.0.255"});

class ProfileCreatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        expect_host_zone_utc();
        install_log_capture();
        clear_captured_logs();
        record(&creator, emitted);
    }

    // Reads entries_in_use of `table` as `count`, as the standard tasks do.
    void read_count(const char* table, uint32_t count, const std::string& meter_id = "12345678")
    {
        const auto profile = make_profile(table, kColumns, {}, count);
        EXPECT_FALSE(creator.create_varnok5(profile.get(), meter(meter_id), read_script(7, table, 7), false));
    }

    Varnok5FromProfileGenericCreator creator;
    Emitted emitted;
};

std::vector<dlms::Value> row(uint32_t a, uint32_t b)
{
    return {time_cell_01_03_2024_12_00(), dlms::Value::uint32(a), dlms::Value::uint32(b)};
}
} // namespace

TEST_F(ProfileCreatorTest, profile_row_bytes_for_each_kind)
{
    struct Case {
        const char* table;
        const char* payload;
    };
    const Case cases[] = {
        {"1.0.99.1.0.255", "42 06 23 65 E1 ED 70 48 01 1D 00 00 00 05 DC 48 02 1D 00 00 00 00 00"},
        {"1.0.98.2.0.255", "44 06 23 65 E1 ED 70 48 01 1D 00 00 00 05 DC 48 02 1D 00 00 00 00 00"},
        {"1.0.98.1.0.255", "46 06 23 65 E1 ED 70 48 01 1D 00 00 00 05 DC 48 02 1D 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        read_count(c.table, 99); // row 98 is then the last one
        const auto profile = make_profile(c.table, kColumns, {row(1500, 0)});
        EXPECT_TRUE(creator.create_varnok5(profile.get(), meter("12345678"), read_script(7, c.table, 2), false));
        ASSERT_FALSE(emitted.payloads.empty());
        EXPECT_EQ(emitted.payloads.back().first, "12345678");
        EXPECT_EQ(hex(emitted.payloads.back().second), c.payload);
    }
}

TEST_F(ProfileCreatorTest, hour_profile_of_100_entries_reads_the_last_two_as_rows_98_and_99)
{
    read_count(kHour, 100);
    ASSERT_EQ(emitted.forced.size(), 1u);
    const MeterExchangeScript& forced = emitted.forced[0];
    EXPECT_EQ(forced.service_id, DLMS_COMMAND_GET);
    EXPECT_EQ(forced.class_id, 7);
    EXPECT_EQ(forced.obis, kHour);
    EXPECT_EQ(forced.index, 2);
    EXPECT_EQ(forced.script_id, 7u);
    ASSERT_TRUE(forced.entry_descriptor);
    EXPECT_EQ(forced.entry_descriptor->from_entry, 99u);
    EXPECT_EQ(forced.entry_descriptor->to_entry, 2u);
    EXPECT_EQ(forced.entry_descriptor->from_selected_value, 1);
    EXPECT_EQ(forced.entry_descriptor->to_selected_value, 0);

    const auto buffer = make_profile(kHour, kColumns, {row(1500, 0), row(1600, 1)});
    clear_captured_logs();
    EXPECT_TRUE(creator.create_varnok5(buffer.get(), meter("12345678"), forced, false));
    ASSERT_EQ(emitted.payloads.size(), 2u);
    EXPECT_EQ(hex(emitted.payloads[0].second.mid(1, 2)), "06 23");
    EXPECT_EQ(hex(emitted.payloads[1].second.mid(1, 2)), "06 34");
    EXPECT_TRUE(logged("DEBUG: For varnok5 s: 01.03.2024 12:00:00 | 1500 | 0"));
    EXPECT_TRUE(logged("DEBUG: Generating varnok5 for hour profile"));
    EXPECT_TRUE(logged("DEBUG: Preparing varnok5. Index send: 98 Index head: 99 dt secs: 1709305200 dt: 01.03.2024 12:00:00"));
}

TEST_F(ProfileCreatorTest, rows_to_request_after_each_count)
{
    struct Case {
        const char* name;
        const char* table;
        std::vector<uint32_t> counts; // entries_in_use read at successive polls
        std::optional<std::pair<uint32_t, uint32_t>> forced; // from_entry, to_entry of the last poll
        const char* log;                                     // the row-count decision line, or "" for none
    };
    const char* const U = "0.0.99.98.0.255";
    const Case cases[] = {
        {"profile: last two entries", kHour, {100}, std::make_pair(99u, 2u), ""},
        {"profile: again the last two, whatever came before", kHour, {100, 103}, std::make_pair(102u, 2u), ""},
        {"day profile", "1.0.98.2.0.255", {31}, std::make_pair(30u, 2u), ""},
        {"other class-7 table is read like a profile", "1.0.99.2.0.255", {5}, std::make_pair(4u, 2u), ""},
        // Entry 0 does not exist: a one-entry profile reads that one entry.
        {"profile with one entry", kHour, {1}, std::make_pair(1u, 1u), ""},
        {"empty profile", kHour, {0}, std::nullopt, "DEBUG: Nothing to request from table 1.0.99.1.0.255 Row count: 0"},
        {"empty event log", U, {0}, std::nullopt, "DEBUG: Nothing to request from table 0.0.99.98.0.255 Row count: 0"},
        {"event log first seen: only counted", U, {50}, std::nullopt,
         "DEBUG: No need request rows from event table 0.0.99.98.0.255 prev_entires_count: -1 count: 50"},
        {"event log grew: from the last entry seen to the end", U, {50, 53}, std::make_pair(50u, 0u),
         "DEBUG: Need request row count: 3 from row: 50 total current entires: 53"},
        {"event log unchanged", U, {53, 53}, std::nullopt,
         "DEBUG: No need request rows from event table 0.0.99.98.0.255 prev_entires_count: 53 count: 53"},
        {"event log cleared by the meter", U, {53, 10}, std::nullopt,
         "DEBUG: No need request rows from event table 0.0.99.98.0.255 prev_entires_count: 53 count: 10"},
        {"event log grows again after clearing", U, {53, 10, 12}, std::make_pair(10u, 0u),
         "DEBUG: Need request row count: 2 from row: 10 total current entires: 12"},
        // Entry 0 does not exist: a log that was empty is read from its first entry.
        {"event log grew from empty", "0.0.99.98.9.255", {0, 3}, std::make_pair(1u, 0u),
         "DEBUG: Need request row count: 3 from row: 0 total current entires: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Varnok5FromProfileGenericCreator fresh;
        Emitted seen;
        record(&fresh, seen);
        for (uint32_t count : c.counts) {
            seen.forced.clear();
            clear_captured_logs();
            const auto profile = make_profile(c.table, kColumns, {}, count);
            EXPECT_FALSE(fresh.create_varnok5(profile.get(), meter("5"), read_script(7, c.table, 7), false));
        }
        EXPECT_EQ(fresh.get_entires_in_use("5", c.table), c.counts.back());
        ASSERT_EQ(seen.forced.size(), c.forced ? 1u : 0u);
        if (c.forced) {
            ASSERT_TRUE(seen.forced[0].entry_descriptor);
            EXPECT_EQ(seen.forced[0].entry_descriptor->from_entry, c.forced->first);
            EXPECT_EQ(seen.forced[0].entry_descriptor->to_entry, c.forced->second);
            EXPECT_EQ(seen.forced[0].index, 2);
        }
        // The decision is a debug line: a routine poll writes nothing at INFO.
        std::vector<std::string> decisions;
        for (const std::string& line : captured_logs()) {
            EXPECT_NE(line.rfind("INFO: ", 0), 0u) << line;
            if (line.rfind("DEBUG: ", 0) == 0 && line.find("request") != std::string::npos)
                decisions.push_back(line);
        }
        EXPECT_EQ(decisions, c.log[0] ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    }
}

TEST_F(ProfileCreatorTest, counts_are_kept_per_meter_and_table)
{
    const char* const I = "0.0.99.98.1.255";
    read_count(I, 50, "1");
    read_count(I, 70, "2");
    read_count(kHour, 10, "1");
    EXPECT_EQ(creator.get_entires_in_use("1", I), 50);
    EXPECT_EQ(creator.get_entires_in_use("2", I), 70);
    EXPECT_EQ(creator.get_entires_in_use("3", I), -1);
    EXPECT_EQ(creator.get_entires_in_use("1", "0.0.99.98.2.255"), -1);

    creator.remove_entires_in_use_by_meter_obis("1", kHour);
    creator.remove_entires_in_use_by_meter_obis("9", kHour); // nothing stored: ignored
    EXPECT_EQ(creator.get_entires_in_use("1", kHour), -1);
    EXPECT_EQ(creator.get_entires_in_use("1", I), 50);
    creator.remove_entires_in_use_by_meter("2");
    EXPECT_EQ(creator.get_entires_in_use("2", I), -1);
    creator.clear_creator_data();
    EXPECT_EQ(creator.get_entires_in_use("1", I), -1);
}

TEST_F(ProfileCreatorTest, event_rows_after_growth_get_their_positions_in_the_log)
{
    const char* const I = "0.0.99.98.1.255";
    const std::vector<Column> columns = clock_and_registers({"0.0.96.11.1.255"});
    read_count(I, 50);
    read_count(I, 53);
    ASSERT_EQ(emitted.forced.size(), 1u);
    std::vector<std::vector<dlms::Value>> rows;
    for (int code = 1; code <= 4; ++code)
        rows.push_back({time_cell_01_03_2024_12_00(), dlms::Value::uint8(static_cast<uint8_t>(code))});
    const auto buffer = make_profile(I, columns, rows);
    EXPECT_TRUE(creator.create_varnok5(buffer.get(), meter("12345678"), emitted.forced[0], false));
    ASSERT_EQ(emitted.payloads.size(), 4u);
    const char* const headers[] = {"03 12", "03 23", "03 34", "03 45"}; // rows 49..52
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(hex(emitted.payloads[static_cast<std::size_t>(k)].second.mid(1, 2)), headers[k]) << k;
}

TEST_F(ProfileCreatorTest, buffer_without_stored_count_wraps_negative_indexes)
{
    const auto buffer = make_profile(kHour, kColumns, {row(1, 2), row(3, 4)});
    EXPECT_TRUE(creator.create_varnok5(buffer.get(), meter("1"), read_script(7, kHour, 2), false));
    ASSERT_EQ(emitted.payloads.size(), 2u);
    EXPECT_EQ(hex(emitted.payloads[0].second.mid(1, 2)), "FF DE"); // -3
    EXPECT_EQ(hex(emitted.payloads[1].second.mid(1, 2)), "FF EF"); // -2
}

TEST_F(ProfileCreatorTest, cell_values_that_are_no_unsigned_32_bit_number_are_sent_as_zero)
{
    struct Case {
        dlms::Value value;
        const char* bytes;
    };
    const Case cases[] = {
        {dlms::Value::int32(-5), "00 00 00 00"},
        {dlms::Value::float64(12.5), "00 00 00 00"},
        {dlms::Value::uint64(4294967296ull), "00 00 00 00"},
        {dlms::Value::uint32(4294967295u), "FF FF FF FF"},
        {dlms::Value::visible_string(""), "00 00 00 00"},
        {dlms::Value::int16(300), "00 00 01 2C"},
    };
    read_count(kHour, 2, "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.to_string());
        emitted.payloads.clear();
        const auto buffer = make_profile(kHour, kColumns, {{time_cell_01_03_2024_12_00(), c.value, dlms::Value::uint8(0)}});
        ASSERT_TRUE(creator.create_varnok5(buffer.get(), meter("1"), read_script(7, kHour, 2), false));
        EXPECT_EQ(hex(emitted.payloads.at(0).second.mid(11, 4)), c.bytes); // after the 4-byte OBIS code
    }
}

TEST_F(ProfileCreatorTest, rows_that_do_not_match_the_capture_objects_are_skipped_and_logged)
{
    read_count(kHour, 3, "1");
    const auto buffer = make_profile(kHour, kColumns,
                                     {{time_cell_01_03_2024_12_00(), dlms::Value::uint8(1)}, // one cell short
                                      {time_cell_01_03_2024_12_00(), dlms::Value::visible_string("a|b"),
                                       dlms::Value::uint8(1)}, // "|" splits the cell
                                      row(7, 8)});
    clear_captured_logs();
    EXPECT_TRUE(creator.create_varnok5(buffer.get(), meter("1"), read_script(7, kHour, 2), false));
    ASSERT_EQ(emitted.payloads.size(), 1u);
    EXPECT_EQ(hex(emitted.payloads[0].second.mid(1, 2)), "00 23"); // row 2 of 3
    int skipped = 0;
    for (const std::string& line : captured_logs())
        skipped += line == "INFO: Can't create varnok5 packet for OBIS: 1.0.99.1.0.255";
    EXPECT_EQ(skipped, 2);
}

TEST_F(ProfileCreatorTest, unknown_table_buffer_gives_no_payload)
{
    const char* const other = "1.0.99.2.0.255";
    const auto buffer = make_profile(other, kColumns, {row(1, 2)});
    EXPECT_FALSE(creator.create_varnok5(buffer.get(), meter("1"), read_script(7, other, 2), false));
    EXPECT_TRUE(emitted.payloads.empty());
    EXPECT_TRUE(logged("INFO: Can't create varnok5 packet for OBIS: 1.0.99.2.0.255"));
}

TEST_F(ProfileCreatorTest, other_attributes_classes_and_objects_do_nothing)
{
    const auto profile = make_profile(kHour, kColumns, {row(1, 2)}, 10);
    EXPECT_FALSE(creator.create_varnok5(profile.get(), meter("1"), read_script(7, kHour, 3), false));
    EXPECT_FALSE(creator.create_varnok5(profile.get(), meter("1"), read_script(8, kHour, 2), false));
    EXPECT_FALSE(creator.create_varnok5(nullptr, meter("1"), read_script(7, kHour, 7), false));
    const auto empty = make_profile(kHour, kColumns, {});
    EXPECT_FALSE(creator.create_varnok5(empty.get(), meter("1"), read_script(7, kHour, 2), false));
    EXPECT_TRUE(emitted.order.empty());
    EXPECT_EQ(creator.get_entires_in_use("1", kHour), -1);
}

TEST_F(ProfileCreatorTest, forced_read_replaces_an_earlier_entry_selector)
{
    MeterExchangeScript script = read_script(7, kHour, 7);
    script.entry_descriptor = Entry_Descriptor{5, 6, 7, 8};
    const auto profile = make_profile(kHour, kColumns, {}, 40);
    creator.create_varnok5(profile.get(), meter("1"), script, false);
    ASSERT_EQ(emitted.forced.size(), 1u);
    const Entry_Descriptor& e = *emitted.forced[0].entry_descriptor;
    EXPECT_EQ(std::vector<uint32_t>({e.from_entry, e.to_entry, e.from_selected_value, e.to_selected_value}),
              std::vector<uint32_t>({39, 2, 1, 0}));
}
