#pragma once
// Class 1 Data (2 value) and class 3 Register (2 value, 3 scaler_unit).
#include "dlms/cosem_object.h"

namespace dlms {

class DataObject : public CosemObject {
public:
    explicit DataObject(const Obis& ln) : CosemObject(cosem_class::Data, ln) {}
    int attribute_count() const override { return 2; }
    Value value() const { return attribute(2); }
};

class RegisterObject : public CosemObject {
public:
    explicit RegisterObject(const Obis& ln) : CosemObject(cosem_class::Register, ln) {}
    int set_attribute(int index, const Value& value) override;  // 3 must be {int8 scaler, enum unit}
    int attribute_count() const override { return 3; }
    int method_count() const override { return 1; }  // reset
    Value value() const { return attribute(2); }
    int8_t scaler() const { return scaler_; }
    uint8_t unit() const { return unit_; }

private:
    int8_t scaler_ = 0;
    uint8_t unit_ = 0;
};

}  // namespace dlms
