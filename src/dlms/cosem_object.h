#pragma once
// Base of the COSEM interface-class objects, and the generic object for classes without a model.
#include <map>
#include <string>
#include <vector>

#include "dlms/obis.h"
#include "dlms/value.h"

namespace dlms {

namespace cosem_class {
constexpr uint16_t Data = 1, Register = 3, ProfileGeneric = 7, Clock = 8, AssociationLn = 15,
                   DisconnectControl = 70;
}  // namespace cosem_class

class CosemObject {
public:
    CosemObject(uint16_t class_id, const Obis& logical_name, uint8_t version = 0);
    virtual ~CosemObject() = default;
    CosemObject(const CosemObject&) = delete;
    CosemObject& operator=(const CosemObject&) = delete;

    uint16_t class_id() const { return class_id_; }
    uint8_t version() const { return version_; }
    const Obis& logical_name() const { return logical_name_; }
    std::string name() const { return logical_name_.to_string(); }

    // Stores a value read from the meter. Returns 0, or an error code (never throws); on error the
    // attribute keeps its previous value.
    [[nodiscard]] virtual int set_attribute(int index, const Value& value);
    // Same, but may take the value's storage (large profile buffers are moved, not copied).
    [[nodiscard]] virtual int take_attribute(int index, Value&& value) { return set_attribute(index, value); }
    // The attribute as it would be written (null when never set). Index 1 is the logical name.
    virtual Value attribute(int index) const;
    // Texts of attributes 1..attribute_count(), for logging.
    std::vector<std::string> attribute_texts() const;
    virtual int attribute_count() const;
    virtual int method_count() const { return 0; }

protected:
    // Stores without checks; subclasses call it after their own validation.
    void store(int index, const Value& value) { attributes_[index] = value; }

private:
    uint16_t class_id_;
    uint8_t version_;
    Obis logical_name_;
    std::map<int, Value> attributes_;
};

}  // namespace dlms
