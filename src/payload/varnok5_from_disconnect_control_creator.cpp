#include "varnok5_from_disconnect_control_creator.h"

Varnok5FromDisconnectControlCreator::Varnok5FromDisconnectControlCreator()
    : IVarnok5Creator(nullptr)
{
}

bool Varnok5FromDisconnectControlCreator::create_varnok5(const dlms::CosemObject*, const DeviceDescription&,
                                                         const MeterExchangeScript&, bool)
{
    return false;
}
