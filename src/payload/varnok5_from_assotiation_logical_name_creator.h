#pragma once
// Association LN (class 15): at most a log line about a password change; no payload.
#include "ivarnok5_creator.h"

class Varnok5FromAssotiationLogicalNameCreator : public IVarnok5Creator {
    Q_OBJECT
public:
    Varnok5FromAssotiationLogicalNameCreator();
    bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                        const MeterExchangeScript& script, bool ok) override;
};
