// Attributes of the two association objects: the current association (0.0.40.0.0.255) and the
// association of the high-level client (0.0.40.0.3.255), with the object list of the meter.
#include <algorithm>

#include "dlms/error.h"
#include "sim_meter.h"
#include "sim_objects.h"

namespace sim {

namespace {

using dlms::Value;

constexpr uint8_t kHighClientSap = 48;
// What this meter offers: block transfer with get, get, set, selective access, action.
constexpr uint32_t kServerConformance = dlms::conformance::bit(11) | dlms::conformance::bit(19) |
                                        dlms::conformance::bit(20) | dlms::conformance::bit(21) |
                                        dlms::conformance::bit(23);

Value oid(uint8_t kind, uint8_t id)
{
    return Value::octet_string({0x60, 0x85, 0x74, 0x05, 0x08, kind, id});
}

Value access_rights(const ObjectEntry& e)
{
    std::vector<Value> attributes;
    for (int a = 1; a <= e.attributes; ++a) {
        const bool write = std::find(e.writable.begin(), e.writable.end(), a) != e.writable.end();
        // The secret can be written, never read.
        const uint8_t mode = (e.class_id == dlms::cosem_class::AssociationLn && a == 7) ? 2 : (write ? 3 : 1);
        const bool selective = e.kind == ObjectKind::Profile && a == 2;
        attributes.push_back(Value::structure({Value::int8(static_cast<int8_t>(a)), Value::enumeration(mode),
                                               selective ? Value::array({Value::int8(1), Value::int8(2)}) : Value()}));
    }
    std::vector<Value> methods;
    for (int m = 1; m <= e.methods; ++m) {
        const bool callable = std::find(e.callable.begin(), e.callable.end(), m) != e.callable.end();
        methods.push_back(Value::structure({Value::int8(static_cast<int8_t>(m)), Value::enumeration(callable ? 1 : 0)}));
    }
    return Value::structure({Value::array(std::move(attributes)), Value::array(std::move(methods))});
}

}  // namespace

uint32_t server_conformance()
{
    return kServerConformance;
}

dlms::Value MeterModel::object_list() const
{
    std::vector<Value> list;
    list.reserve(objects_.size());
    for (const ObjectEntry& e : objects_) {
        list.push_back(Value::structure({Value::uint16(e.class_id), Value::uint8(e.version),
                                         Value::octet_string(dlms::Bytes(e.logical_name.bytes.begin(), e.logical_name.bytes.end())),
                                         access_rights(e)}));
    }
    return Value::array(std::move(list));
}

dlms::Value MeterModel::association_attribute(const dlms::Obis& ln, int index, const AssociationView& view,
                                              int& result) const
{
    const bool current = ln == dlms::Obis(0, 0, 40, 0, 0, 255);
    const uint8_t sap = current ? view.client_sap : kHighClientSap;
    const dlms::Authentication mechanism = current ? view.mechanism : dlms::Authentication::High;
    const bool associated = current ? view.associated : (view.associated && view.client_sap == kHighClientSap);
    result = dlms::Ok;
    switch (index) {
    case 2: return object_list();
    case 3: return Value::structure({Value::int8(static_cast<int8_t>(sap)), Value::uint16(1)});
    case 4: return oid(1, 1);
    case 5: {
        const uint32_t c = associated ? view.conformance : kServerConformance;
        const dlms::Bytes bits{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
        return Value::structure({Value::bit_string(bits, 24), Value::uint16(settings_.max_pdu),
                                 Value::uint16(associated ? view.client_max_pdu : settings_.max_pdu), Value::uint8(6),
                                 Value::int8(0), Value::octet_string({})});
    }
    case 6: return oid(2, static_cast<uint8_t>(mechanism));
    case 7: result = dlms::ReadWriteDenied; return Value();
    case 8: return Value::enumeration(associated ? 2 : 0);
    default: return Value::octet_string({0, 0, 43, 0, 0, 255});  // security setup
    }
}

}  // namespace sim
