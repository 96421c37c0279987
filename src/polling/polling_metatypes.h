#pragma once
// The records of the engine's signals are declared once, in core.
#include "core_metatypes.h"

// Safe to call any number of times; the engine's constructors call it.
void register_polling_metatypes();
