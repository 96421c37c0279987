#include "result_action_factory.h"

#include "result_change_high_password_handler.h"
#include "result_key_transfer_handler.h"

#include "key_transfer.h"

#include "dlms/cosem_object.h"

ResultActionFactory::ResultActionFactory(GrayMeterListSettings* gray_list)
    : gray_list_(gray_list)
{
}

std::shared_ptr<IResultActionandler> ResultActionFactory::get_action_handler(uint16_t type) const
{
    if (type == dlms::cosem_class::AssociationLn)
        return std::make_shared<ResultChangeHighPasswordHandler<GrayMeterListSettings*>>(gray_list_);
    if (type == key_transfer::kSecuritySetupClass)
        return std::make_shared<ResultKeyTransferHandler>(gray_list_);
    return {};
}
