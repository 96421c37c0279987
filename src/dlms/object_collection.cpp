#include "dlms/object_collection.h"

#include "dlms/cosem_association_ln.h"
#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/cosem_profile_generic.h"

namespace dlms {

std::unique_ptr<CosemObject> create_object(uint16_t class_id, const Obis& ln)
{
    switch (class_id) {
    case 0: return nullptr;
    case cosem_class::Data: return std::make_unique<DataObject>(ln);
    case cosem_class::Register: return std::make_unique<RegisterObject>(ln);
    case cosem_class::ProfileGeneric: return std::make_unique<ProfileGenericObject>(ln);
    case cosem_class::Clock: return std::make_unique<ClockObject>(ln);
    case cosem_class::AssociationLn: return std::make_unique<AssociationLnObject>(ln);
    case cosem_class::DisconnectControl: return std::make_unique<DisconnectControlObject>(ln);
    default: return std::make_unique<CosemObject>(class_id, ln);
    }
}

std::unique_ptr<CosemObject> create_object(uint16_t class_id, const std::string& logical_name)
{
    Obis ln;
    if (!Obis::parse(logical_name, ln))
        return nullptr;
    return create_object(class_id, ln);
}

CosemObject* ObjectCollection::add(std::unique_ptr<CosemObject> object)
{
    if (!object)
        return nullptr;
    if (CosemObject* held = find(object->class_id(), object->logical_name())) {
        if (held != object.get())
            return held;
        (void)object.release();  // already ours: the caller handed back a pointer we own
        return held;
    }
    objects_.push_back(std::move(object));
    return objects_.back().get();
}

CosemObject* ObjectCollection::find(uint16_t class_id, const Obis& ln) const
{
    for (const auto& o : objects_)
        if (o->class_id() == class_id && o->logical_name() == ln)
            return o.get();
    return nullptr;
}

CosemObject* ObjectCollection::find(uint16_t class_id, const std::string& logical_name) const
{
    Obis ln;
    return Obis::parse(logical_name, ln) ? find(class_id, ln) : nullptr;
}

bool ObjectCollection::contains(const CosemObject* object) const
{
    for (const auto& o : objects_)
        if (o.get() == object)
            return true;
    return false;
}

}  // namespace dlms
