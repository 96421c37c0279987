#pragma once
// Disconnect control (class 70): relay results need no payload.
#include "ivarnok5_creator.h"

class Varnok5FromDisconnectControlCreator : public IVarnok5Creator {
    Q_OBJECT
public:
    Varnok5FromDisconnectControlCreator();
    bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                        const MeterExchangeScript& script, bool ok) override;
};
