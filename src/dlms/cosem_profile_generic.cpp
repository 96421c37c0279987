#include "dlms/cosem_profile_generic.h"

#include <algorithm>

#include "dlms/error.h"

namespace dlms {

namespace {

bool to_capture_object(const Value& v, CaptureObject& out)
{
    const auto& f = v.items();
    if (v.type() != DataType::Structure || f.size() != 4 || !f[0].is_integer() ||
        f[1].type() != DataType::OctetString || f[1].bytes().size() != 6 || !f[2].is_integer() ||
        !f[3].is_integer())
        return false;
    CaptureObject c;
    c.class_id = static_cast<uint16_t>(f[0].as_int64());
    std::copy(f[1].bytes().begin(), f[1].bytes().end(), c.logical_name.bytes.begin());
    c.attribute_index = static_cast<int8_t>(f[2].as_int64());
    c.data_index = static_cast<uint16_t>(f[3].as_int64());
    out = c;
    return true;
}

Value from_capture_object(const CaptureObject& c)
{
    return Value::structure({Value::uint16(c.class_id),
                             Value::octet_string(Bytes(c.logical_name.bytes.begin(), c.logical_name.bytes.end())),
                             Value::int8(c.attribute_index), Value::uint16(c.data_index)});
}

}  // namespace

int ProfileGenericObject::take_attribute(int index, Value&& value)
{
    if (index != 2)
        return set_attribute(index, value);
    if (value.type() != DataType::Array)
        return TypeUnmatched;
    for (const Value& row : value.items())
        if (row.type() != DataType::Structure)
            return TypeUnmatched;
    // Columns captured from a clock's time attribute: their 12-byte octet strings are times.
    std::vector<bool> clock_column(capture_objects_.size(), false);
    for (std::size_t c = 0; c < capture_objects_.size(); ++c)
        clock_column[c] = capture_objects_[c].class_id == cosem_class::Clock && capture_objects_[c].attribute_index == 2;
    std::vector<Row> rows;
    rows.reserve(value.items().size());
    for (Value& row : value.items()) {
        Row cells = std::move(row.items());
        for (std::size_t c = 0; c < cells.size() && c < clock_column.size(); ++c) {
            if (clock_column[c] && cells[c].type() == DataType::OctetString && cells[c].bytes().size() == 12)
                cells[c] = Value::date_time(cells[c].as_date_time());
        }
        rows.push_back(std::move(cells));
    }
    buffer_ = std::move(rows);
    return Ok;
}

int ProfileGenericObject::set_attribute(int index, const Value& value)
{
    if (index > attribute_count())
        return NoSuchAttribute;
    switch (index) {
    case 2:
        return take_attribute(2, Value(value));
    case 3: {
        if (value.type() != DataType::Array)
            return TypeUnmatched;
        std::vector<CaptureObject> list;
        list.reserve(value.items().size());
        for (const Value& item : value.items()) {
            CaptureObject c;
            if (!to_capture_object(item, c))
                return TypeUnmatched;
            list.push_back(c);
        }
        capture_objects_ = std::move(list);
        return Ok;
    }
    case 4:
    case 7:
    case 8:
        if (!value.is_integer())
            return TypeUnmatched;
        (index == 4 ? capture_period_ : index == 7 ? entries_in_use_ : profile_entries_) =
            static_cast<uint32_t>(value.as_uint64());
        return Ok;
    default:
        return CosemObject::set_attribute(index, value);
    }
}

Value ProfileGenericObject::attribute(int index) const
{
    switch (index) {
    case 2: {
        std::vector<Value> rows;
        rows.reserve(buffer_.size());
        for (const Row& r : buffer_)
            rows.push_back(Value::structure(r));
        return Value::array(std::move(rows));
    }
    case 3: {
        std::vector<Value> list;
        for (const CaptureObject& c : capture_objects_)
            list.push_back(from_capture_object(c));
        return Value::array(std::move(list));
    }
    case 4: return Value::uint32(capture_period_);
    case 7: return Value::uint32(entries_in_use_);
    case 8: return Value::uint32(profile_entries_);
    default: return CosemObject::attribute(index);
    }
}

std::vector<std::string> ProfileGenericObject::row_texts(const Row& row)
{
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (const Value& v : row)
        texts.push_back(v.to_string());
    return texts;
}

}  // namespace dlms
