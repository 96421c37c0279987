#pragma once
// After a ciphered meter confirmed a key transfer, the gray list takes the new keys too, so that
// the next session uses them. A refused transfer changes nothing.
#include "iresult_action_handler.h"

class GrayMeterListSettings;

class ResultKeyTransferHandler : public IResultActionandler {
public:
    explicit ResultKeyTransferHandler(GrayMeterListSettings* gray_list) : gray_list_(gray_list) {}

    void handle_result_action(const dlms::CosemObject* object, const DeviceDescription& meter,
                              const MeterExchangeScript& script, bool ok) override;

private:
    GrayMeterListSettings* gray_list_;
};
