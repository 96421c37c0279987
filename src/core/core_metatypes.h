#pragma once
// Records that travel through signals between components, known to Qt's meta-type system so they
// can cross queued connections and be recorded by QSignalSpy. The one place that declares them:
// a second Q_DECLARE_METATYPE of the same record elsewhere does not compile.
#include "records.h"

#include <QMetaType>

Q_DECLARE_METATYPE(DeviceDescription)
Q_DECLARE_METATYPE(MeterAccessPolicy)
Q_DECLARE_METATYPE(MeterExchangeScript)
Q_DECLARE_METATYPE(MeterExchangeStatus)
Q_DECLARE_METATYPE(MeterExchangeTask)
Q_DECLARE_METATYPE(DLMSControllerStates)

// Safe to call any number of times; components whose signals carry these records call it.
void register_core_metatypes();
