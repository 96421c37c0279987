#include "varnok5_creator_factory.h"

#include "varnok5_from_assotiation_logical_name_creator.h"
#include "varnok5_from_clock_creator.h"
#include "varnok5_from_data_creator.h"
#include "varnok5_from_disconnect_control_creator.h"
#include "varnok5_from_profile_generic_creator.h"

#include "dlms/cosem_object.h"

Varnok5CreatorFactory::Varnok5CreatorFactory(const Clock& clock, const ReadPositionSettings& positions)
    : clock_(clock)
    , profile_generic_(std::make_shared<Varnok5FromProfileGenericCreator>(positions))
    , data_(create(dlms::cosem_class::Data))
    , disconnect_control_(create(dlms::cosem_class::DisconnectControl))
    , association_ln_(create(dlms::cosem_class::AssociationLn))
    , clock_creator_(create(dlms::cosem_class::Clock))
{
}

std::shared_ptr<IVarnok5Creator> Varnok5CreatorFactory::get_creator(DLMS_OBJECT_TYPE type) const
{
    switch (type) {
    case dlms::cosem_class::ProfileGeneric: return profile_generic_;
    case dlms::cosem_class::Data: return data_;
    case dlms::cosem_class::DisconnectControl: return disconnect_control_;
    case dlms::cosem_class::AssociationLn: return association_ln_;
    case dlms::cosem_class::Clock: return clock_creator_;
    default: return {};
    }
}

std::shared_ptr<IVarnok5Creator> Varnok5CreatorFactory::create(DLMS_OBJECT_TYPE type) const
{
    switch (type) {
    case dlms::cosem_class::ProfileGeneric: return std::make_shared<Varnok5FromProfileGenericCreator>();
    case dlms::cosem_class::Data: return std::make_shared<Varnok5FromDataCreator>();
    case dlms::cosem_class::DisconnectControl: return std::make_shared<Varnok5FromDisconnectControlCreator>();
    case dlms::cosem_class::AssociationLn: return std::make_shared<Varnok5FromAssotiationLogicalNameCreator>();
    case dlms::cosem_class::Clock: return std::make_shared<Varnok5FromClockCreator>(clock_);
    default: return {};
    }
}

void Varnok5CreatorFactory::set_time_zone(int seconds)
{
    for (const auto& creator : {profile_generic_, data_, disconnect_control_, association_ln_, clock_creator_})
        creator->set_time_zone_uspd(seconds);
}

void Varnok5CreatorFactory::set_clock_guard(ClockGuard* guard)
{
    std::static_pointer_cast<Varnok5FromClockCreator>(clock_creator_)->set_guard(guard);
}
