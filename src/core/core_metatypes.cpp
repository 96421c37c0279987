#include "core_metatypes.h"

void register_core_metatypes()
{
    static const bool registered = [] {
        qRegisterMetaType<DeviceDescription>("DeviceDescription");
        qRegisterMetaType<MeterAccessPolicy>("MeterAccessPolicy");
        qRegisterMetaType<MeterExchangeScript>("MeterExchangeScript");
        qRegisterMetaType<MeterExchangeStatus>("MeterExchangeStatus");
        qRegisterMetaType<MeterExchangeTask>("MeterExchangeTask");
        qRegisterMetaType<DLMSControllerStates>("DLMSControllerStates");
        return true;
    }();
    (void)registered;
}
