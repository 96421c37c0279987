#pragma once
// The last entries_in_use count read, per meter and table, kept in memory for the life of the
// process.
#include "per_meter_tables.h"

#include <cstdint>
#include <string_view>

class EntriesInUseTable {
public:
    // -1 when nothing is stored for the meter and table.
    int64_t get(std::string_view meter, std::string_view table) const
    {
        const uint64_t* count = counts_.find(meter, table);
        return count == nullptr ? -1 : static_cast<int64_t>(*count);
    }
    void insert(std::string_view meter, std::string_view table, uint64_t count)
    {
        counts_.put(meter, table, count) = count;
    }
    void remove_meter(std::string_view meter) { counts_.remove_meter(meter); }
    void remove(std::string_view meter, std::string_view table) { counts_.remove(meter, table); }
    void clear() { counts_.clear(); }

private:
    PerMeterTables<uint64_t> counts_;
};
