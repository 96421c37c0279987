#include "varnok5_from_assotiation_logical_name_creator.h"

#include "dlms/cosem_association_ln.h"

#include <easylogging++.h>

Varnok5FromAssotiationLogicalNameCreator::Varnok5FromAssotiationLogicalNameCreator()
    : IVarnok5Creator(nullptr)
{
}

bool Varnok5FromAssotiationLogicalNameCreator::create_varnok5(const dlms::CosemObject* /*object*/,
                                                              const DeviceDescription& meter,
                                                              const MeterExchangeScript& script, bool ok)
{
    if (script.class_id != dlms::cosem_class::AssociationLn)
        return false;
    if (script.service_id == DLMS_COMMAND_SET)
        return true;
    if (script.service_id == DLMS_COMMAND_METHOD && script.index == dlms::AssociationLnObject::kMethodChangeHlsSecret) {
        CLOG(INFO, "default") << "Change high password for meter" << meter.meter_id << (ok ? "success." : "failed.");
        return true;
    }
    return false;
}
