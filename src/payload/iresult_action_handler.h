#pragma once
// A reaction to a finished method call that keeps the service's own data in line with the meter.
#include "records.h"

namespace dlms {
class CosemObject;
}

class IResultActionandler {
public:
    virtual void handle_result_action(const dlms::CosemObject* object, const DeviceDescription& meter,
                                      const MeterExchangeScript& script, bool ok) = 0;
    virtual ~IResultActionandler() = default;
};
