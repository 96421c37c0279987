#pragma once
// Objects of one session, owned here and found by class and logical name; plus the factory.
#include <memory>
#include <vector>

#include "dlms/cosem_object.h"

namespace dlms {

// The model object for `class_id` (1, 3, 7, 8, 15, 70), a generic object for any other class but 0
// (nullptr); the text overload also gives nullptr for a logical name that does not parse.
std::unique_ptr<CosemObject> create_object(uint16_t class_id, const Obis& logical_name);
std::unique_ptr<CosemObject> create_object(uint16_t class_id, const std::string& logical_name);

class ObjectCollection {
public:
    // Takes ownership and returns the stored object. When an object with the same class and
    // logical name is held already, `object` is destroyed and the held one is returned.
    CosemObject* add(std::unique_ptr<CosemObject> object);
    CosemObject* find(uint16_t class_id, const Obis& logical_name) const;
    CosemObject* find(uint16_t class_id, const std::string& logical_name) const;
    bool contains(const CosemObject* object) const;
    std::size_t size() const { return objects_.size(); }
    void clear() { objects_.clear(); }

private:
    std::vector<std::unique_ptr<CosemObject>> objects_;
};

}  // namespace dlms
