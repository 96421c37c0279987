#pragma once
// The last entries_in_use count read, per meter and table, kept in memory for the life of the
// process. A fleet has many meters and few tables: each table's name is held once, and a meter
// keeps a short list of (table, count) pairs.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class EntriesInUseTable {
public:
    // -1 when nothing is stored for the meter and table.
    int64_t get(std::string_view meter, std::string_view table) const;
    void insert(std::string_view meter, std::string_view table, uint64_t count);
    void remove_meter(std::string_view meter);
    void remove(std::string_view meter, std::string_view table);
    void clear();

private:
    struct Count {
        uint64_t count;
        uint32_t table; // index into tables_
    };
    // The number of `table`, or tables_.size() when it has none yet.
    uint32_t table_number(std::string_view table) const;

    std::vector<std::string> tables_;
    std::unordered_map<std::string, std::vector<Count>> counts_;
};
