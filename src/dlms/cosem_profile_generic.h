#pragma once
// Class 7 Profile generic: buffer rows, capture objects, entries in use.
#include <vector>

#include "dlms/cosem_object.h"

namespace dlms {

struct CaptureObject {
    uint16_t class_id = 0;
    Obis logical_name;
    int8_t attribute_index = 0;
    uint16_t data_index = 0;
};

class ProfileGenericObject : public CosemObject {
public:
    using Row = std::vector<Value>;

    explicit ProfileGenericObject(const Obis& ln) : CosemObject(cosem_class::ProfileGeneric, ln, 1) {}

    // 2 buffer: array of structures; 12-byte octet-string cells of a clock column (class 8,
    // attribute 2) become date-time values. 3 capture objects, 4 capture period, 5 sort method,
    // 6 sort object, 7 entries in use, 8 profile entries.
    int set_attribute(int index, const Value& value) override;
    int take_attribute(int index, Value&& value) override;
    Value attribute(int index) const override;
    int attribute_count() const override { return 8; }
    int method_count() const override { return 4; }

    const std::vector<Row>& buffer() const { return buffer_; }
    const std::vector<CaptureObject>& capture_objects() const { return capture_objects_; }
    void set_capture_objects(std::vector<CaptureObject> c) { capture_objects_ = std::move(c); }
    uint32_t capture_period() const { return capture_period_; }
    uint32_t entries_in_use() const { return entries_in_use_; }
    uint32_t profile_entries() const { return profile_entries_; }
    // Row rendered as the texts of its cells.
    static std::vector<std::string> row_texts(const Row& row);

private:
    std::vector<Row> buffer_;
    std::vector<CaptureObject> capture_objects_;
    uint32_t capture_period_ = 0;
    uint32_t entries_in_use_ = 0;
    uint32_t profile_entries_ = 0;
};

}  // namespace dlms
