// The security setup object of a ciphered meter: its policy, suite and system titles, and the
// global key transfer (new keys wrapped under the master key, in force after the confirmation).
#include "dlms/error.h"
#include "dlms/key_wrap.h"
#include "sim_log.h"
#include "sim_meter.h"
#include "sim_objects.h"

namespace sim {

namespace {

constexpr uint8_t kGlobalUnicastKey = 0, kAuthenticationKey = 2;

}  // namespace

ObjectEntry security_setup_entry()
{
    return {64, 0, dlms::Obis(0, 0, 43, 0, 0, 255), ObjectKind::SecuritySetup, 5, {}, 2, {2}, 0};
}

int MeterModel::security_setup_get(int index, dlms::Value& out) const
{
    switch (index) {
    case 2: out = dlms::Value::enumeration(static_cast<uint8_t>(static_cast<uint8_t>(settings_.security) >> 4)); break;
    case 3: out = dlms::Value::enumeration(0); break;  // suite 0
    case 4: out = dlms::Value::octet_string(security_.peer_system_title()); break;
    case 5: out = dlms::Value::octet_string(settings_.system_title); break;
    default: return dlms::ObjectUnavailable;
    }
    return dlms::Ok;
}

// array of structure {key_id enum, key_wrapped octet-string}; all or nothing.
int MeterModel::key_transfer(const dlms::Value* parameter)
{
    if (!settings_.master_key.is_set())
        return dlms::ReadWriteDenied;
    if (parameter == nullptr || parameter->type() != dlms::DataType::Array || parameter->items().empty())
        return dlms::TypeUnmatched;
    dlms::CipherKeys next = keys_;
    for (const dlms::Value& entry : parameter->items()) {
        if (entry.type() != dlms::DataType::Structure || entry.items().size() != 2 ||
            entry.items()[0].type() != dlms::DataType::Enum || entry.items()[1].type() != dlms::DataType::OctetString)
            return dlms::TypeUnmatched;
        const uint64_t id = entry.items()[0].as_uint64();
        dlms::SecretKey* target = id == kGlobalUnicastKey   ? &next.block_cipher_key
                                  : id == kAuthenticationKey ? &next.authentication_key
                                                             : nullptr;
        if (target == nullptr)
            return dlms::OtherReason;
        if (dlms::unwrap_key(settings_.master_key, entry.items()[1].bytes(), *target) != dlms::Ok) {
            log::info(number(), "key transfer refused: the wrapped key does not open under the master key");
            return dlms::OtherReason;
        }
    }
    transferred_ = next;
    keys_transferred_ = true;
    log::info(number(), "key transfer accepted: new keys after this answer");
    return dlms::Ok;
}

void MeterModel::apply_transferred_keys()
{
    if (!keys_transferred_)
        return;
    keys_ = transferred_;
    security_.set_keys(keys_);
    transferred_ = dlms::CipherKeys();
    keys_transferred_ = false;
    // Counters belong to a key: a new key starts them afresh.
    client_counters_.clear();
    security_.begin_association();
}

}  // namespace sim
