#include "key_transfer.h"

#include "enums.h"

namespace key_transfer {

namespace {
constexpr int kEntrySize = 1 + static_cast<int>(dlms::SecretKey::kSize);
constexpr uint8_t kOctetStringType = 9;
}  // namespace

bool is_key_transfer(const MeterExchangeScript& script)
{
    return script.class_id == kSecuritySetupClass && script.service_id == DLMS_COMMAND_METHOD
           && script.index == kGlobalKeyTransferMethod;
}

bool parse(const QByteArray& value, NewKeys& out)
{
    if (value.isEmpty() || value.size() % kEntrySize != 0 || value.size() > 2 * kEntrySize)
        return false;
    NewKeys keys;
    for (int at = 0; at < value.size(); at += kEntrySize) {
        const auto id = static_cast<uint8_t>(value[at]);
        dlms::SecretKey* target = id == kUnicastKeyId          ? &keys.block_cipher_key
                                  : id == kAuthenticationKeyId ? &keys.authentication_key
                                                               : nullptr;
        if (target == nullptr || target->is_set())
            return false;
        const auto* raw = reinterpret_cast<const uint8_t*>(value.constData() + at + 1);
        if (!dlms::SecretKey::from_raw(raw, dlms::SecretKey::kSize, *target))
            return false;
    }
    out = keys;
    return true;
}

bool keys_of(const std::optional<TypedValue>& value, NewKeys& out)
{
    return value && value->var_type == kOctetStringType && value->val.userType() == QMetaType::QByteArray
           && parse(value->val.toByteArray(), out);
}

}  // namespace key_transfer
