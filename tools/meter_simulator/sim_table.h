#pragma once
// A profile generic buffer as a meter keeps it: fixed capacity, oldest entry overwritten when
// full, entry 1 the oldest. Rows are stored compactly and turned into A-XDR values on request.
#include <array>
#include <vector>

#include "dlms/cosem_profile_generic.h"
#include "sim_time.h"

namespace sim {

enum class CellType : uint8_t { UInt8, UInt16, UInt32, Int8 };

struct Column {
    dlms::CaptureObject object;
    CellType type = CellType::UInt32;
};

// The first column of every table is the clock (capture time); `cells` hold the others.
struct TableRow {
    LocalSeconds time = 0;
    std::array<uint32_t, 4> cells{};
};

class ProfileTable {
public:
    static constexpr std::size_t kMaxColumns = 4;

    ProfileTable(const dlms::Obis& logical_name, std::vector<Column> columns, uint32_t capacity,
                 uint32_t capture_period);

    const dlms::Obis& logical_name() const { return logical_name_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t capture_period() const { return capture_period_; }
    uint32_t entries_in_use() const { return static_cast<uint32_t>(rows_.size()); }
    std::size_t column_count() const { return columns_.size() + 1; }
    const TableRow& entry(uint32_t number) const;  // 1 = oldest
    void push(const TableRow& row);
    void clear();

    dlms::Value capture_objects() const;  // attribute 3
    dlms::Value sort_object() const;      // attribute 6: the clock column
    dlms::Value buffer() const;           // attribute 2 without selective access
    // Attribute 2 with selective access; returns a data-access-result (0 on success).
    int select_by_entry(const dlms::Value& parameters, dlms::Value& out) const;
    int select_by_range(const dlms::Value& parameters, dlms::Value& out) const;

private:
    dlms::Value row_value(const TableRow& row, const std::vector<std::size_t>& columns) const;
    std::vector<std::size_t> all_columns() const;
    bool find_column(const dlms::Value& definition, std::size_t& column) const;

    dlms::Obis logical_name_;
    std::vector<Column> columns_;  // without the clock column
    uint32_t capacity_;
    uint32_t capture_period_;
    std::vector<TableRow> rows_;  // ring once full
    std::size_t oldest_ = 0;
};

}  // namespace sim
