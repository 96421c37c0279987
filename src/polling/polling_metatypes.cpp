#include "polling_metatypes.h"

void register_polling_metatypes()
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
