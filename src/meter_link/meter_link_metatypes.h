#pragma once
// The COSEM object pointer of the meter link's request outcome signals, for QSignalSpy and queued
// connections; the records themselves are declared in core_metatypes.h.
#include "core_metatypes.h"
#include "dlms/cosem_object.h"

#include <QMetaType>

Q_DECLARE_METATYPE(dlms::CosemObject*)

void register_meter_link_metatypes();
