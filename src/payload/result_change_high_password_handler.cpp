#include "result_change_high_password_handler.h"

#include "gray_meter_list_settings.h"
#include "meter_number.h"

#include "dlms/cosem_association_ln.h"

#include <easylogging++.h>

void change_high_password_in_gray_list(GrayMeterListSettings* gray_list, const DeviceDescription& meter,
                                       const MeterExchangeScript& script, bool ok)
{
    if (script.class_id != dlms::cosem_class::AssociationLn || script.service_id != DLMS_COMMAND_METHOD
        || script.index != dlms::AssociationLnObject::kMethodChangeHlsSecret)
        return;
    // The password itself never goes to the log.
    CLOG(INFO, "default") << "Change high password for meter" << meter.meter_id << (ok ? "success." : "failed.");
    if (!ok)
        return;
    if (!script.value) {
        CLOG(WARNING, "default") << "No new password in the script; gray list not updated for meter"
                                 << meter.meter_id;
        return;
    }
    uint32_t id = 0;
    if (!gray_list_id_for_update(meter.meter_id, id))
        return;
    if (gray_list == nullptr)
        return;
    // Exactly the bytes the meter took.
    const QByteArray password = script.value->val.toByteArray();
    gray_list->change_password_for_meter(id, password.toStdString());
}
