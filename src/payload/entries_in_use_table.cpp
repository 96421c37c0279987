#include "entries_in_use_table.h"

#include <algorithm>

uint32_t EntriesInUseTable::table_number(std::string_view table) const
{
    const auto it = std::find(tables_.begin(), tables_.end(), table);
    return static_cast<uint32_t>(it - tables_.begin());
}

int64_t EntriesInUseTable::get(std::string_view meter, std::string_view table) const
{
    const auto by_meter = counts_.find(std::string(meter));
    if (by_meter == counts_.end())
        return -1;
    const uint32_t number = table_number(table);
    for (const Count& c : by_meter->second) {
        if (c.table == number)
            return static_cast<int64_t>(c.count);
    }
    return -1;
}

void EntriesInUseTable::insert(std::string_view meter, std::string_view table, uint64_t count)
{
    const uint32_t number = table_number(table);
    if (number == tables_.size())
        tables_.emplace_back(table);
    std::vector<Count>& counts = counts_[std::string(meter)];
    for (Count& c : counts) {
        if (c.table == number) {
            c.count = count;
            return;
        }
    }
    counts.push_back(Count{count, number});
}

void EntriesInUseTable::remove_meter(std::string_view meter)
{
    counts_.erase(std::string(meter));
}

void EntriesInUseTable::remove(std::string_view meter, std::string_view table)
{
    const auto by_meter = counts_.find(std::string(meter));
    if (by_meter == counts_.end())
        return;
    const uint32_t number = table_number(table);
    std::vector<Count>& counts = by_meter->second;
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](const Count& c) { return c.table == number; }),
                 counts.end());
    if (counts.empty())
        counts_.erase(by_meter);
}

void EntriesInUseTable::clear()
{
    counts_.clear();
    tables_.clear();
}
