#pragma once
// Chooses the reaction to a finished method call by the object's interface class.
#include "iresult_action_handler.h"

#include <cstdint>
#include <memory>

class GrayMeterListSettings;

class ResultActionFactory {
public:
    explicit ResultActionFactory(GrayMeterListSettings* gray_list);

    // A new handler for class 15 (association LN, password change) and class 64 (security setup,
    // key transfer); empty for any other class.
    std::shared_ptr<IResultActionandler> get_action_handler(uint16_t type) const;

private:
    GrayMeterListSettings* gray_list_;
};
