#pragma once
// A value per meter and table. A fleet has many meters, each with a dozen tables, and few table
// names: each name is held once, and a meter keeps a short list of (table, value) pairs.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

template <typename V>
class PerMeterTables {
public:
    // Null when nothing is stored for the meter and table.
    const V* find(std::string_view meter, std::string_view table) const
    {
        const auto by_meter = meters_.find(std::string(meter));
        if (by_meter == meters_.end())
            return nullptr;
        const uint32_t number = table_number(table);
        for (const Entry& e : by_meter->second) {
            if (e.table == number)
                return &e.value;
        }
        return nullptr;
    }

    // The stored value, made from `fresh` when there was none; `added` tells which.
    V& put(std::string_view meter, std::string_view table, const V& fresh, bool* added = nullptr)
    {
        const uint32_t number = table_number(table);
        if (number == tables_.size())
            tables_.emplace_back(table);
        std::vector<Entry>& entries = meters_[std::string(meter)];
        for (Entry& e : entries) {
            if (e.table == number) {
                if (added)
                    *added = false;
                return e.value;
            }
        }
        entries.push_back(Entry{fresh, number});
        if (added)
            *added = true;
        return entries.back().value;
    }

    bool remove(std::string_view meter, std::string_view table)
    {
        const auto by_meter = meters_.find(std::string(meter));
        if (by_meter == meters_.end())
            return false;
        const uint32_t number = table_number(table);
        std::vector<Entry>& entries = by_meter->second;
        const auto kept =
            std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.table == number; });
        const bool removed = kept != entries.end();
        entries.erase(kept, entries.end());
        if (entries.empty())
            meters_.erase(by_meter);
        return removed;
    }

    void remove_meter(std::string_view meter) { meters_.erase(std::string(meter)); }

    void clear()
    {
        meters_.clear();
        tables_.clear();
    }

    std::size_t size() const
    {
        std::size_t n = 0;
        for (const auto& [meter, entries] : meters_) {
            (void)meter;
            n += entries.size();
        }
        return n;
    }

private:
    struct Entry {
        V value;
        uint32_t table; // index into tables_
    };

    // The number of `table`, or tables_.size() when it has none yet.
    uint32_t table_number(std::string_view table) const
    {
        const auto it = std::find(tables_.begin(), tables_.end(), table);
        return static_cast<uint32_t>(it - tables_.begin());
    }

    std::vector<std::string> tables_;
    std::unordered_map<std::string, std::vector<Entry>> meters_;
};
