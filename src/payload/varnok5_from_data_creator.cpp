#include "varnok5_from_data_creator.h"

Varnok5FromDataCreator::Varnok5FromDataCreator()
    : IVarnok5Creator(nullptr)
{
}

bool Varnok5FromDataCreator::create_varnok5(const dlms::CosemObject*, const DeviceDescription&,
                                            const MeterExchangeScript&, bool)
{
    return false;
}
