// Key transfer on a ciphered meter: the new keys go out wrapped under the meter's master key, and
// once the meter confirmed them the session goes on under them, with counters that never go back.
#include "dlms_controller.h"

#include "dlms/error.h"
#include "dlms/key_wrap.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstdint>

namespace {

// global_key_transfer's parameter: array of structure {key_id enum, key_wrapped octet-string}.
int key_transfer_parameter(const dlms::SecretKey& master, const key_transfer::NewKeys& keys, dlms::Value& out)
{
    std::vector<dlms::Value> entries;
    const std::pair<uint8_t, const dlms::SecretKey*> named[] = {
        {key_transfer::kUnicastKeyId, &keys.block_cipher_key},
        {key_transfer::kAuthenticationKeyId, &keys.authentication_key}};
    for (const auto& [id, key] : named) {
        if (!key->is_set())
            continue;
        dlms::Bytes wrapped;
        const int rc = dlms::wrap_key(master, *key, wrapped);
        if (rc != dlms::Ok)
            return rc;
        entries.push_back(dlms::Value::structure({dlms::Value::enumeration(id), dlms::Value::octet_string(wrapped)}));
    }
    out = dlms::Value::array(std::move(entries));
    return dlms::Ok;
}

}  // namespace

bool DLMSController::is_key_transfer(const dlms::CosemObject& object, int method)
{
    return object.class_id() == key_transfer::kSecuritySetupClass && method == key_transfer::kGlobalKeyTransferMethod;
}

void DLMSController::send_key_transfer(dlms::CosemObject& object, int method, const std::optional<TypedValue>& value)
{
    const std::string& meter = current_meter_.meter_id;
    const MeterSecurity* security = current_policy_.security_list.empty() ? nullptr : &current_policy_.security_list.front();
    key_transfer::NewKeys keys;
    // Neither the keys nor the wrapped keys are logged.
    if (security == nullptr || !security->master_key.is_set()) {
        CLOG(WARNING, "default") << "Key transfer for meter" << meter << "not sent: no master_key in the gray list";
        request_not_sent(dlms::InvalidParameter);
        return;
    }
    if (!key_transfer::keys_of(value, keys)) {
        CLOG(WARNING, "default") << "Key transfer for meter" << meter << "not sent: the task holds no well-formed new keys";
        request_not_sent(dlms::InvalidParameter);
        return;
    }
    dlms::Value parameter;
    int result = key_transfer_parameter(security->master_key, keys, parameter);
    dlms::Frames frames;
    if (result == dlms::Ok)
        result = client_->action_request(object, method, &parameter, frames);
    if (result != dlms::Ok) {
        CLOG(WARNING, "default") << "Key transfer for meter" << meter << "not sent. Error:" << dlms::error_message(result);
        request_not_sent(result);
        return;
    }
    pending_keys_ = keys;
    send_frames(std::move(frames));
}

void DLMSController::apply_transferred_keys()
{
    if (!pending_keys_ || current_policy_.security_list.empty())
        return;
    const key_transfer::NewKeys keys = *pending_keys_;
    pending_keys_.reset();
    MeterSecurity& security = current_policy_.security_list.front();
    const bool new_cipher_key = keys.block_cipher_key.is_set() && !keys.block_cipher_key.same_as(security.block_cipher_key);
    if (keys.block_cipher_key.is_set())
        security.block_cipher_key = keys.block_cipher_key;
    if (keys.authentication_key.is_set())
        security.authentication_key = keys.authentication_key;
    if (!client_ || !counter_key_.is_set())
        return;  // a session without keys: only the next one may use them
    dlms::CipherKeys in_force;
    in_force.block_cipher_key = security.block_cipher_key;
    in_force.authentication_key = security.authentication_key;
    if (!new_cipher_key) {
        client_->set_keys(in_force);
        return;
    }
    // Counters belong to the block cipher key: the old key's end is handed back, and the new key's
    // start lies after every counter used so far, so that none is used twice with either.
    const uint64_t used = client_->security().next_counter();
    counters_->used(current_meter_.meter_id, counter_key_, used);
    counter_key_.clear();
    dlms::SecuritySettings next;
    if (counters_->prepare(current_meter_.meter_id, security.block_cipher_key, next, used)) {
        counter_key_ = security.block_cipher_key;
    } else {
        // Nothing more may go out in this session; the next one starts under the new key.
        CLOG(WARNING, "default") << "Meter" << current_meter_.meter_id
                                 << "no invocation counters for the new key; the next session uses it";
        next.limit = used;
        next.invocation_counter = static_cast<uint32_t>(std::min<uint64_t>(used, UINT32_MAX));
    }
    client_->change_keys(in_force, std::move(next));
}
