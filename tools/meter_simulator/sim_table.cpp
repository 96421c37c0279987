#include "sim_table.h"

#include <algorithm>

#include "dlms/error.h"

namespace sim {

namespace {

const dlms::CaptureObject kClockColumn{dlms::cosem_class::Clock, dlms::Obis(0, 0, 1, 0, 0, 255), 2, 0};

dlms::Value definition_value(const dlms::CaptureObject& c)
{
    const auto& ln = c.logical_name.bytes;
    return dlms::Value::structure({dlms::Value::uint16(c.class_id), dlms::Value::octet_string(dlms::Bytes(ln.begin(), ln.end())),
                                   dlms::Value::int8(c.attribute_index), dlms::Value::uint16(c.data_index)});
}

dlms::Value cell_value(CellType type, uint32_t v)
{
    switch (type) {
    case CellType::UInt8: return dlms::Value::uint8(static_cast<uint8_t>(v));
    case CellType::UInt16: return dlms::Value::uint16(static_cast<uint16_t>(v));
    case CellType::Int8: return dlms::Value::int8(static_cast<int8_t>(static_cast<uint8_t>(v)));
    case CellType::UInt32: break;
    }
    return dlms::Value::uint32(v);
}

// Range bounds travel as 12-byte octet strings or as date-time values.
bool bound_of(const dlms::Value& v, bool& open, LocalSeconds& out)
{
    if (v.type() != dlms::DataType::DateTime &&
        !(v.type() == dlms::DataType::OctetString && v.bytes().size() == 12))
        return false;
    open = !bound_from_date_time(v.as_date_time(), out);
    return true;
}

}  // namespace

ProfileTable::ProfileTable(const dlms::Obis& logical_name, std::vector<Column> columns, uint32_t capacity,
                           uint32_t capture_period)
    : logical_name_(logical_name), columns_(std::move(columns)), capacity_(std::max<uint32_t>(capacity, 1)),
      capture_period_(capture_period)
{
    if (columns_.size() > kMaxColumns)
        columns_.resize(kMaxColumns);
}

const TableRow& ProfileTable::entry(uint32_t number) const
{
    return rows_[(oldest_ + number - 1) % rows_.size()];
}

void ProfileTable::push(const TableRow& row)
{
    if (rows_.size() < capacity_) {
        rows_.push_back(row);
        return;
    }
    rows_[oldest_] = row;
    oldest_ = (oldest_ + 1) % rows_.size();
}

void ProfileTable::clear()
{
    rows_.clear();
    oldest_ = 0;
}

dlms::Value ProfileTable::capture_objects() const
{
    std::vector<dlms::Value> list{definition_value(kClockColumn)};
    for (const Column& c : columns_)
        list.push_back(definition_value(c.object));
    return dlms::Value::array(std::move(list));
}

dlms::Value ProfileTable::sort_object() const
{
    return definition_value(kClockColumn);
}

std::vector<std::size_t> ProfileTable::all_columns() const
{
    std::vector<std::size_t> cols(column_count());
    for (std::size_t i = 0; i < cols.size(); ++i)
        cols[i] = i;
    return cols;
}

dlms::Value ProfileTable::row_value(const TableRow& row, const std::vector<std::size_t>& columns) const
{
    std::vector<dlms::Value> cells;
    cells.reserve(columns.size());
    for (std::size_t c : columns) {
        if (c == 0)
            cells.push_back(dlms::Value::octet_string(to_date_time(row.time).to_bytes()));
        else
            cells.push_back(cell_value(columns_[c - 1].type, row.cells[c - 1]));
    }
    return dlms::Value::structure(std::move(cells));
}

dlms::Value ProfileTable::buffer() const
{
    const auto cols = all_columns();
    std::vector<dlms::Value> rows;
    rows.reserve(rows_.size());
    for (uint32_t n = 1; n <= entries_in_use(); ++n)
        rows.push_back(row_value(entry(n), cols));
    return dlms::Value::array(std::move(rows));
}

int ProfileTable::select_by_entry(const dlms::Value& parameters, dlms::Value& out) const
{
    const auto& f = parameters.items();
    if (parameters.type() != dlms::DataType::Structure || f.size() != 4 || !f[0].is_integer() ||
        !f[1].is_integer() || !f[2].is_integer() || !f[3].is_integer())
        return dlms::TypeUnmatched;
    const uint64_t in_use = entries_in_use();
    // Entries and columns count from 1; 0 as the upper bound means the last one. A first entry
    // of 0 is read as 1, as meters in the field do for clients that count from 0.
    const uint64_t from = std::max<uint64_t>(f[0].as_uint64(), 1);
    const uint64_t to = f[1].as_uint64() == 0 ? in_use : std::min<uint64_t>(f[1].as_uint64(), in_use);
    const uint64_t ncols = column_count();
    const uint64_t from_col = std::max<uint64_t>(f[2].as_uint64(), 1);
    const uint64_t to_col = f[3].as_uint64() == 0 ? ncols : f[3].as_uint64();
    if (from_col > to_col || to_col > ncols)
        return dlms::OtherReason;
    std::vector<std::size_t> cols;
    for (uint64_t c = from_col; c <= to_col; ++c)
        cols.push_back(static_cast<std::size_t>(c - 1));
    std::vector<dlms::Value> rows;
    for (uint64_t n = from; n <= to; ++n)
        rows.push_back(row_value(entry(static_cast<uint32_t>(n)), cols));
    out = dlms::Value::array(std::move(rows));
    return dlms::Ok;
}

bool ProfileTable::find_column(const dlms::Value& definition, std::size_t& column) const
{
    const auto& f = definition.items();
    if (definition.type() != dlms::DataType::Structure || f.size() != 4 || !f[0].is_integer() ||
        f[1].type() != dlms::DataType::OctetString || f[1].bytes().size() != 6 || !f[2].is_integer())
        return false;
    dlms::Obis ln;
    std::copy(f[1].bytes().begin(), f[1].bytes().end(), ln.bytes.begin());
    auto same = [&](const dlms::CaptureObject& c) {
        return c.class_id == f[0].as_uint64() && c.logical_name == ln && c.attribute_index == f[2].as_int64();
    };
    if (same(kClockColumn)) {
        column = 0;
        return true;
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (same(columns_[i].object)) {
            column = i + 1;
            return true;
        }
    }
    return false;
}

int ProfileTable::select_by_range(const dlms::Value& parameters, dlms::Value& out) const
{
    const auto& f = parameters.items();
    if (parameters.type() != dlms::DataType::Structure || f.size() != 4 || f[3].type() != dlms::DataType::Array)
        return dlms::TypeUnmatched;
    // Only the capture time can restrict the range: it is the one column sorted by nature.
    std::size_t restricting = 1;
    if (!find_column(f[0], restricting))
        return dlms::TypeUnmatched;
    if (restricting != 0)
        return dlms::OtherReason;
    bool from_open = false, to_open = false;
    LocalSeconds from = 0, to = 0;
    if (!bound_of(f[1], from_open, from) || !bound_of(f[2], to_open, to))
        return dlms::TypeUnmatched;
    std::vector<std::size_t> cols;
    for (const dlms::Value& d : f[3].items()) {
        std::size_t c = 0;
        if (!find_column(d, c))
            return dlms::OtherReason;
        cols.push_back(c);
    }
    if (cols.empty())
        cols = all_columns();
    std::vector<dlms::Value> rows;
    for (uint32_t n = 1; n <= entries_in_use(); ++n) {
        const TableRow& r = entry(n);
        if ((from_open || r.time >= from) && (to_open || r.time <= to))
            rows.push_back(row_value(r, cols));
    }
    out = dlms::Value::array(std::move(rows));
    return dlms::Ok;
}

}  // namespace sim
