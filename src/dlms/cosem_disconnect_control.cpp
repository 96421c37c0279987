#include "dlms/cosem_disconnect_control.h"

#include "dlms/error.h"

namespace dlms {

int DisconnectControlObject::set_attribute(int index, const Value& value)
{
    if (index > attribute_count())
        return NoSuchAttribute;
    switch (index) {
    case 2:
        if (value.type() != DataType::Boolean)
            return TypeUnmatched;
        output_state_ = value.as_bool();
        break;
    case 3:
    case 4:
        if (!value.is_integer())
            return TypeUnmatched;
        (index == 3 ? control_state_ : control_mode_) = static_cast<uint8_t>(value.as_int64());
        break;
    default:
        break;
    }
    return CosemObject::set_attribute(index, value);
}

}  // namespace dlms
