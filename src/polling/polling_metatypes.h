#pragma once
// Records that travel through the polling engine's signals, known to Qt's meta-type system so
// they can cross queued connections and be recorded by QSignalSpy.
#include "records.h"

#include <QMetaType>

Q_DECLARE_METATYPE(DeviceDescription)
Q_DECLARE_METATYPE(MeterAccessPolicy)
Q_DECLARE_METATYPE(MeterExchangeScript)
Q_DECLARE_METATYPE(MeterExchangeStatus)
Q_DECLARE_METATYPE(MeterExchangeTask)
Q_DECLARE_METATYPE(DLMSControllerStates)

// Safe to call any number of times; the engine's constructors call it.
void register_polling_metatypes();
