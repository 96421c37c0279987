#pragma once
// After the meter accepted a new high-level password, the gray list takes it too, so that the next
// connection logs in with it.
#include "iresult_action_handler.h"

#include <tuple>
#include <utility>

class GrayMeterListSettings;

// The action itself; the template only carries its collaborators.
void change_high_password_in_gray_list(GrayMeterListSettings* gray_list, const DeviceDescription& meter,
                                       const MeterExchangeScript& script, bool ok);

template <typename... Args>
class ResultChangeHighPasswordHandler : public IResultActionandler {
public:
    explicit ResultChangeHighPasswordHandler(Args... args)
        : args_(std::move(args)...)
    {
    }

    void handle_result_action(const dlms::CosemObject* /*object*/, const DeviceDescription& meter,
                              const MeterExchangeScript& script, bool ok) override
    {
        std::apply([&](auto&... args) { change_high_password_in_gray_list(args..., meter, script, ok); }, args_);
    }

private:
    std::tuple<Args...> args_;
};
