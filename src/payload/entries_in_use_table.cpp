#include "entries_in_use_table.h"

int64_t EntriesInUseTable::get(std::string_view meter, std::string_view table) const
{
    const auto by_meter = counts_.find(std::string(meter));
    if (by_meter == counts_.end())
        return -1;
    const auto count = by_meter->second.find(std::string(table));
    return count == by_meter->second.end() ? -1 : static_cast<int64_t>(count->second);
}

void EntriesInUseTable::insert(std::string_view meter, std::string_view table, uint64_t count)
{
    counts_[std::string(meter)][std::string(table)] = count;
}

void EntriesInUseTable::remove_meter(std::string_view meter)
{
    counts_.erase(std::string(meter));
}

void EntriesInUseTable::remove(std::string_view meter, std::string_view table)
{
    const auto by_meter = counts_.find(std::string(meter));
    if (by_meter != counts_.end())
        by_meter->second.erase(std::string(table));
}
