#include "meter_link_metatypes.h"

void register_meter_link_metatypes()
{
    static const bool registered = [] {
        register_core_metatypes();
        qRegisterMetaType<dlms::CosemObject*>("dlms::CosemObject*");
        return true;
    }();
    (void)registered;
}
