#include "meter_number.h"

#include "uspd_helper.h"

#include <easylogging++.h>

bool meter_number_to_modem_id(const std::string& meter_id, int32_t& modem_id)
{
    bool ok = false;
    const uint32_t number = USPD_Helper::string_meter_number_to_uint32(meter_id, &ok);
    if (!ok)
        return false;
    modem_id = static_cast<int32_t>(number);
    return true;
}

bool gray_list_id_for_update(const std::string& meter_id, uint32_t& id)
{
    int32_t number = 0;
    if (!meter_number_to_modem_id(meter_id, number)) {
        CLOG(WARNING, "default") << "Meter number is not a signed 32-bit number; gray list not updated for meter"
                                 << meter_id;
        return false;
    }
    id = static_cast<uint32_t>(number);
    return true;
}
