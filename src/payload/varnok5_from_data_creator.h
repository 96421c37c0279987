#pragma once
// Data (class 1): values read by task scripts need no payload.
#include "ivarnok5_creator.h"

class Varnok5FromDataCreator : public IVarnok5Creator {
    Q_OBJECT
public:
    Varnok5FromDataCreator();
    bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                        const MeterExchangeScript& script, bool ok) override;
};
