#include "dlms/cosem_data.h"

#include "dlms/error.h"

namespace dlms {

int RegisterObject::set_attribute(int index, const Value& value)
{
    if (index > attribute_count())
        return NoSuchAttribute;
    if (index == 3) {
        const auto& items = value.items();
        if (value.type() != DataType::Structure || items.size() != 2 || !items[0].is_integer() ||
            !items[1].is_integer())
            return TypeUnmatched;
        const int rc = CosemObject::set_attribute(index, value);
        if (rc != Ok)
            return rc;
        scaler_ = static_cast<int8_t>(items[0].as_int64());
        unit_ = static_cast<uint8_t>(items[1].as_int64());
        return Ok;
    }
    return CosemObject::set_attribute(index, value);
}

}  // namespace dlms
