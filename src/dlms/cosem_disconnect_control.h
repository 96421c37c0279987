#pragma once
// Class 70 Disconnect control: 2 output_state, 3 control_state, 4 control_mode; methods 1, 2.
#include "dlms/cosem_object.h"

namespace dlms {

class DisconnectControlObject : public CosemObject {
public:
    static constexpr int kMethodRemoteDisconnect = 1;
    static constexpr int kMethodRemoteReconnect = 2;

    explicit DisconnectControlObject(const Obis& ln = Obis(0, 0, 96, 3, 10, 255))
        : CosemObject(cosem_class::DisconnectControl, ln) {}

    int set_attribute(int index, const Value& value) override;  // type-checked 2..4
    int attribute_count() const override { return 4; }
    int method_count() const override { return 2; }

    bool output_state() const { return output_state_; }
    uint8_t control_state() const { return control_state_; }
    uint8_t control_mode() const { return control_mode_; }
    // The integer 0 that both methods take.
    static Value method_parameter() { return Value::int8(0); }

private:
    bool output_state_ = false;
    uint8_t control_state_ = 0;
    uint8_t control_mode_ = 0;
};

}  // namespace dlms
