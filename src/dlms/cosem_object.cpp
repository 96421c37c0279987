#include "dlms/cosem_object.h"

#include <algorithm>

#include "dlms/error.h"

namespace dlms {

CosemObject::CosemObject(uint16_t class_id, const Obis& logical_name, uint8_t version)
    : class_id_(class_id), version_(version), logical_name_(logical_name)
{
}

int CosemObject::set_attribute(int index, const Value& value)
{
    if (index < 1 || index > 127)
        return NoSuchAttribute;
    if (index == 1) {
        // The logical name identifies the object in the collection; a reply may confirm it, not move it.
        if (value.type() != DataType::OctetString || value.bytes().size() != 6)
            return TypeUnmatched;
        if (!std::equal(value.bytes().begin(), value.bytes().end(), logical_name_.bytes.begin()))
            return ObjectClassInconsistent;
        return Ok;
    }
    attributes_[index] = value;
    return Ok;
}

Value CosemObject::attribute(int index) const
{
    if (index == 1)
        return Value::octet_string(Bytes(logical_name_.bytes.begin(), logical_name_.bytes.end()));
    const auto it = attributes_.find(index);
    return it == attributes_.end() ? Value() : it->second;
}

int CosemObject::attribute_count() const
{
    return attributes_.empty() ? 1 : std::max(1, attributes_.rbegin()->first);
}

std::vector<std::string> CosemObject::attribute_texts() const
{
    std::vector<std::string> texts;
    const int n = attribute_count();
    texts.reserve(static_cast<std::size_t>(n));
    texts.push_back(name());
    for (int i = 2; i <= n; ++i)
        texts.push_back(attribute(i).to_string());
    return texts;
}

}  // namespace dlms
