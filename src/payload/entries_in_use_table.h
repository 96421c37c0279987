#pragma once
// The last entries_in_use count read, per meter and table, kept in memory for the life of the
// process.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class EntriesInUseTable {
public:
    // -1 when nothing is stored for the meter and table.
    int64_t get(std::string_view meter, std::string_view table) const;
    void insert(std::string_view meter, std::string_view table, uint64_t count);
    void remove_meter(std::string_view meter);
    void remove(std::string_view meter, std::string_view table);
    void clear() { counts_.clear(); }

private:
    std::unordered_map<std::string, std::unordered_map<std::string, uint64_t>> counts_;
};
