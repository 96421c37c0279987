// The COSEM services of a simulated meter: GET, SET and ACTION on its objects.
#include <algorithm>

#include "dlms/error.h"
#include "sim_meter.h"
#include "sim_objects.h"

namespace sim {

namespace {

using dlms::Value;

bool contains(const std::vector<int>& list, int v)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Methods of the relay and the profiles take an integer 0 or nothing.
bool is_integer_or_absent(const Value* p)
{
    return p == nullptr || p->is_null() || p->is_integer();
}

int64_t round_to(int64_t t, int64_t step)
{
    const int64_t down = t - ((t % step) + step) % step;
    return t - down >= step / 2 ? down + step : down;
}

}  // namespace

std::string logical_device_name(uint32_t meter_number)
{
    return "SIM" + std::to_string(meter_number);
}

bool identification(const ObjectEntry& e)
{
    return e.kind == ObjectKind::MeterNumber || e.kind == ObjectKind::LogicalDeviceName || e.kind == ObjectKind::Clock;
}

std::vector<ObjectEntry> meter_objects()
{
    using dlms::Obis;
    namespace cls = dlms::cosem_class;
    std::vector<ObjectEntry> list;
    list.push_back({cls::AssociationLn, 1, Obis(0, 0, 40, 0, 0, 255), ObjectKind::CurrentAssociation, 9, {7}, 6, {1, 2}, 0});
    list.push_back({cls::AssociationLn, 1, Obis(0, 0, 40, 0, 3, 255), ObjectKind::HighAssociation, 9, {7}, 6, {1, 2}, 0});
    list.push_back({cls::Clock, 0, Obis(0, 0, 1, 0, 0, 255), ObjectKind::Clock, 9, {2, 3}, 6, {1, 3, 6}, 0});
    list.push_back({cls::Data, 0, Obis(0, 0, 96, 1, 0, 255), ObjectKind::MeterNumber, 2, {}, 0, {}, 0});
    list.push_back({cls::Data, 0, Obis(0, 0, 42, 0, 0, 255), ObjectKind::LogicalDeviceName, 2, {}, 0, {}, 0});
    list.push_back({cls::DisconnectControl, 0, Obis(0, 0, 96, 3, 10, 255), ObjectKind::Relay, 4, {4}, 2, {1, 2}, 0});
    for (const Obis& ln : {Obis(1, 0, 99, 1, 0, 255), Obis(1, 0, 98, 2, 0, 255), Obis(1, 0, 98, 1, 0, 255)})
        list.push_back({cls::ProfileGeneric, 1, ln, ObjectKind::Profile, 8, {}, 4, {1}, 0});
    for (int log = 0; log < kEventLogs; ++log)
        list.push_back({cls::ProfileGeneric, 1, event_log_name(log), ObjectKind::Profile, 8, {}, 4, {1}, log});
    for (uint8_t c = 1; c <= 4; ++c)
        list.push_back({cls::Register, 0, Obis(1, 0, c, 8, 0, 255), ObjectKind::EnergyRegister, 3, {}, 1, {}, c});
    for (int log = 0; log < kEventLogs; ++log)
        list.push_back({cls::Data, 0, event_code_name(log), ObjectKind::EventCode, 2, {}, 0, {}, log});
    return list;
}

const ObjectEntry* MeterModel::find(const dlms::CosemRef& ref, int& result) const
{
    for (const ObjectEntry& e : objects_) {
        if (e.logical_name != ref.logical_name)
            continue;
        if (e.class_id != ref.class_id) {
            result = dlms::ObjectClassInconsistent;
            return nullptr;
        }
        result = dlms::Ok;
        return &e;
    }
    result = dlms::ObjectUndefined;
    return nullptr;
}

int MeterModel::get(const dlms::CosemRef& ref, uint8_t selector, const Value* parameters, const AssociationView& view,
                    Value& out)
{
    int rc = dlms::Ok;
    const ObjectEntry* e = find(ref, rc);
    if (e == nullptr)
        return rc;
    if (ref.index < 1 || ref.index > e->attributes)
        return dlms::ObjectUnavailable;
    if (view.public_only && !identification(*e))
        return dlms::ReadWriteDenied;
    const bool buffer = e->kind == ObjectKind::Profile && ref.index == 2;
    if (selector != 0 && !buffer)
        return dlms::OtherReason;
    catch_up();
    if (ref.index == 1) {
        out = Value::octet_string(dlms::Bytes(e->logical_name.bytes.begin(), e->logical_name.bytes.end()));
        return dlms::Ok;
    }
    switch (e->kind) {
    case ObjectKind::CurrentAssociation:
    case ObjectKind::HighAssociation:
        out = association_attribute(e->logical_name, ref.index, view, rc);
        return rc;
    case ObjectKind::Clock:
        return clock_get(ref.index, out);
    case ObjectKind::MeterNumber:
        out = Value::visible_string(std::to_string(settings_.number));
        return dlms::Ok;
    case ObjectKind::SecuritySetup:
        return security_setup_get(ref.index, out);
    case ObjectKind::LogicalDeviceName: {
        const std::string name = logical_device_name(settings_.number);
        out = Value::octet_string(dlms::Bytes(name.begin(), name.end()));
        return dlms::Ok;
    }
    case ObjectKind::Relay:
        out = ref.index == 2 ? Value::boolean(relay_connected_)
                             : Value::enumeration(ref.index == 3 ? (relay_connected_ ? 1 : 0) : control_mode_);
        return dlms::Ok;
    case ObjectKind::EnergyRegister: {
        const std::size_t i = static_cast<std::size_t>(e->detail - 1);
        if (ref.index == 3) {
            out = Value::structure({Value::int8(0), Value::enumeration(i < 2 ? 30 : 32)});  // Wh, varh
            return dlms::Ok;
        }
        // The register runs on between the hourly captures.
        const LocalSeconds now = clock_now();
        uint64_t total = totals_[i];
        if (now > generated_until_) {
            const auto inc = hour_increments(settings_.seed, generated_until_, shape_);
            total += static_cast<uint64_t>(inc[i]) * static_cast<uint64_t>(std::min<int64_t>(now - generated_until_, 3600)) / 3600;
        }
        out = Value::uint32(static_cast<uint32_t>(total));
        return dlms::Ok;
    }
    case ObjectKind::EventCode:
        out = Value::uint8(last_event_code_[static_cast<std::size_t>(e->detail)]);
        return dlms::Ok;
    case ObjectKind::Profile:
        break;
    }
    const ProfileTable* t = table(e->logical_name);
    switch (ref.index) {
    case 2:
        if (selector == 0) {
            out = t->buffer();
            return dlms::Ok;
        }
        if (selector == 1)
            return t->select_by_range(*parameters, out);
        if (selector == 2)
            return t->select_by_entry(*parameters, out);
        return dlms::OtherReason;
    case 3: out = t->capture_objects(); return dlms::Ok;
    case 4: out = Value::uint32(t->capture_period()); return dlms::Ok;
    case 5: out = Value::enumeration(1); return dlms::Ok;  // fifo
    case 6: out = t->sort_object(); return dlms::Ok;
    case 7: out = Value::uint32(t->entries_in_use()); return dlms::Ok;
    default: out = Value::uint32(t->capacity()); return dlms::Ok;
    }
}

int MeterModel::set(const dlms::CosemRef& ref, const Value& value, const AssociationView& view)
{
    if (view.public_only)
        return dlms::ReadWriteDenied;
    acting_ = view;
    int rc = dlms::Ok;
    const ObjectEntry* e = find(ref, rc);
    if (e == nullptr)
        return rc;
    if (ref.index < 1 || ref.index > e->attributes)
        return dlms::ObjectUnavailable;
    if (!contains(e->writable, ref.index))
        return dlms::ReadWriteDenied;
    catch_up();
    switch (e->kind) {
    case ObjectKind::Clock:
        return clock_set(ref.index, value);
    case ObjectKind::Relay:
        if (value.type() != dlms::DataType::Enum)
            return dlms::TypeUnmatched;
        if (value.as_uint64() > 6)
            return dlms::OtherReason;
        control_mode_ = static_cast<uint8_t>(value.as_uint64());
        return dlms::Ok;
    case ObjectKind::CurrentAssociation:
    case ObjectKind::HighAssociation:
        return change_secret(&value);  // attribute 7, the secret
    default:
        return dlms::ReadWriteDenied;
    }
}

int MeterModel::action(const dlms::CosemRef& ref, const Value* parameter, const AssociationView& view,
                       Value& return_data, bool& has_return_data)
{
    (void)return_data;
    has_return_data = false;
    if (view.public_only)
        return dlms::ReadWriteDenied;
    acting_ = view;
    int rc = dlms::Ok;
    const ObjectEntry* e = find(ref, rc);
    if (e == nullptr)
        return rc;
    if (ref.index < 1 || ref.index > e->methods || !contains(e->callable, ref.index))
        return dlms::ObjectUnavailable;
    catch_up();
    switch (e->kind) {
    case ObjectKind::Clock:
        return clock_action(ref.index, parameter);
    case ObjectKind::Relay:
        return relay_action(ref.index, parameter);
    case ObjectKind::CurrentAssociation:
    case ObjectKind::HighAssociation:
        // Method 1 belongs to the login and is answered by the session; once associated it has
        // nothing left to prove.
        return ref.index == 2 ? change_secret(parameter) : dlms::ReadWriteDenied;
    case ObjectKind::SecuritySetup:
        return key_transfer(parameter);
    case ObjectKind::Profile:
        if (!is_integer_or_absent(parameter))
            return dlms::TypeUnmatched;
        table_mut(e->logical_name)->clear();
        return dlms::Ok;
    default:
        return dlms::ObjectUnavailable;
    }
}

int MeterModel::clock_get(int index, Value& out) const
{
    switch (index) {
    case 2: out = Value::octet_string(to_date_time(clock_now()).to_bytes()); break;
    case 3: out = Value::int16(time_zone_); break;
    case 4: out = Value::uint8(0); break;
    case 5:
    case 6: out = Value::octet_string(dlms::DateTime().to_bytes()); break;
    case 7: out = Value::int8(0); break;
    case 8: out = Value::boolean(false); break;
    default: out = Value::enumeration(1); break;  // clock_base: internal crystal
    }
    return dlms::Ok;
}

int MeterModel::clock_set(int index, const Value& value)
{
    if (index == 3) {
        if (!value.is_integer())
            return dlms::TypeUnmatched;
        time_zone_ = static_cast<int16_t>(value.as_int64());
        return dlms::Ok;
    }
    if (value.type() != dlms::DataType::DateTime &&
        !(value.type() == dlms::DataType::OctetString && value.bytes().size() == 12))
        return dlms::TypeUnmatched;
    LocalSeconds t = 0;
    if (!from_date_time(value.as_date_time(), t))
        return dlms::OtherReason;
    set_clock(t);
    record_event(event::kProgrammingLog, {event::kClockSet, acting_.client_sap, acting_.interface, 0});
    return dlms::Ok;
}

int MeterModel::clock_action(int method, const Value* parameter)
{
    if (method == 6) {
        if (parameter == nullptr || !parameter->is_integer())
            return dlms::TypeUnmatched;
        const int64_t seconds = parameter->as_int64();
        if (seconds < -900 || seconds > 900)
            return dlms::OtherReason;
        offset_ += seconds;
        record_event(event::kProgrammingLog, {event::kClockShifted, acting_.client_sap, acting_.interface, 0});
        return dlms::Ok;
    }
    if (!is_integer_or_absent(parameter))
        return dlms::TypeUnmatched;
    const LocalSeconds now = clock_now();
    set_clock(round_to(now, method == 1 ? 900 : 60));  // adjust to quarter / to minute
    return dlms::Ok;
}

int MeterModel::relay_action(int method, const Value* parameter)
{
    if (!is_integer_or_absent(parameter))
        return dlms::TypeUnmatched;
    relay_connected_ = method == 2;
    record_event(event::kRelayLog, {relay_connected_ ? event::kRelayConnected : event::kRelayDisconnected, 0, 0, 0});
    return dlms::Ok;
}

int MeterModel::change_secret(const Value* parameter)
{
    if (parameter == nullptr || parameter->type() != dlms::DataType::OctetString)
        return dlms::TypeUnmatched;
    const dlms::Bytes& secret = parameter->bytes();
    // The AES-128 key of mechanism 2 holds at most 16 bytes.
    const std::size_t limit = settings_.authentication == dlms::Authentication::Low ? 64 : 16;
    if (secret.empty() || secret.size() > limit)
        return dlms::OtherReason;
    secret_ = secret;
    record_event(event::kProgrammingLog, {event::kSecretChanged, acting_.client_sap, acting_.interface, 0});
    return dlms::Ok;
}

}  // namespace sim
