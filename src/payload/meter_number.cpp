#include "meter_number.h"

#include "uspd_helper.h"

bool meter_number_to_modem_id(const std::string& meter_id, int32_t& modem_id)
{
    bool ok = false;
    const uint32_t number = USPD_Helper::string_meter_number_to_uint32(meter_id, &ok);
    if (!ok)
        return false;
    modem_id = static_cast<int32_t>(number);
    return true;
}
