#include "polling_metatypes.h"

void register_polling_metatypes()
{
    register_core_metatypes();
}
