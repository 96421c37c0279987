#include "result_key_transfer_handler.h"

#include "gray_meter_list_settings.h"
#include "key_transfer.h"
#include "meter_number.h"

#include <easylogging++.h>

void ResultKeyTransferHandler::handle_result_action(const dlms::CosemObject* /*object*/,
                                                    const DeviceDescription& meter, const MeterExchangeScript& script,
                                                    bool ok)
{
    if (!key_transfer::is_key_transfer(script))
        return;
    // The keys themselves never go to the log.
    CLOG(INFO, "default") << "Change keys for meter" << meter.meter_id
                          << (ok ? "success." : "failed: the meter keeps its keys, the gray list is unchanged.");
    if (!ok)
        return;
    key_transfer::NewKeys keys;
    if (!key_transfer::keys_of(script.value, keys)) {
        CLOG(WARNING, "default") << "No new keys in the script; gray list not updated for meter" << meter.meter_id;
        return;
    }
    uint32_t id = 0;
    if (!gray_list_id_for_update(meter.meter_id, id))
        return;
    if (gray_list_ == nullptr)
        return;
    if (!gray_list_->change_keys_for_meter(id, keys))
        CLOG(WARNING, "default") << "New keys of meter" << meter.meter_id
                                 << "not kept in the gray list file: the meter has them, the file the old ones";
}
