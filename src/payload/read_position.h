#pragma once
// How far the rows of one meter table have been delivered, kept across polls and restarts.
#include <QDateTime>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

struct ReadPosition {
    // Entry number (counting from 1) of the last row delivered; 0 when none has been.
    uint32_t last_entry = 0;
    // entries_in_use as read at the last poll.
    uint32_t entries_in_use = 0;
    // profile_entries (the table's capacity); -1 while it has not been read.
    int64_t capacity = -1;
    // Capture time of the last row delivered, as the meter's own wall-clock fields (held as UTC
    // only so that no host zone rule can shift or reject them); invalid when unknown.
    QDateTime last_capture_time;

    bool operator==(const ReadPosition& o) const
    {
        return last_entry == o.last_entry && entries_in_use == o.entries_in_use && capacity == o.capacity
            && last_capture_time == o.last_capture_time;
    }
    bool operator!=(const ReadPosition& o) const { return !(*this == o); }
};

using ReadPositionKey = std::pair<std::string, std::string>; // meter number, table OBIS
using ReadPositions = std::map<ReadPositionKey, ReadPosition>;

// Only keys of this shape are stored: a decimal meter number and an OBIS text of six numbers.
bool storable_read_position_key(std::string_view meter, std::string_view table);
