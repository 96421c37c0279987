#include "fake_meter_link.h"

#include <algorithm>

int FakeMeterLink::count(const std::string& call) const
{
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

void FakeMeterLink::connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy&)
{
    calls.push_back("connect " + meter.meter_id);
    current = meter;
    has_connector = true;
    if (refuse_synchronously)
        answer_time_out();
}

void FakeMeterLink::reset_connection_from_meter(const DeviceDescription& meter)
{
    calls.push_back("disconnect " + meter.meter_id);
    if (has_connector)
        emit client_busy(false);
}

void FakeMeterLink::transport_up()
{
    emit client_busy(true);
    emit state_changed(DLMSControllerStates::InitializingConnection);
}

void FakeMeterLink::accept_password()
{
    transport_up();
    emit state_changed(DLMSControllerStates::ConnectedToMeter);
}

void FakeMeterLink::refuse_password()
{
    transport_up();
    emit state_changed(DLMSControllerStates::WrongMeterPassword);
}

void FakeMeterLink::answer_time_out()
{
    // The real link resets the connection itself before it reports.
    if (has_connector)
        emit client_busy(false);
    emit no_meter_answer(current);
}

void FakeScriptExecutor::execute_script(const MeterExchangeScript& script)
{
    executed.push_back(script);
}

void FakeScriptExecutor::finish(bool is_successful)
{
    const MeterExchangeScript script = executed.back();
    emit request_done(link->current, script, is_successful);
}

std::vector<std::string> FakeScriptExecutor::executed_names() const
{
    std::vector<std::string> names;
    for (const MeterExchangeScript& s : executed)
        names.push_back(s.obis + "/" + std::to_string(s.index));
    return names;
}
