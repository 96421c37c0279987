#include "engine_harness.h"

#include <gtest/gtest.h>

DeviceDescription make_meter(const std::string& id)
{
    DeviceDescription meter;
    meter.meter_id = id;
    meter.channels.push_back(Channel{static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC), "17", "127.0.0.1:4059"});
    return meter;
}

MeterAccessPolicy make_policy(const std::string& id)
{
    MeterAccessPolicy policy;
    policy.meter_id = id;
    policy.security_list.push_back(MeterSecurity{EncryptTypes::HighPassword, "12345678"});
    return policy;
}

MeterExchangeScript make_script(const std::string& obis, uint8_t index, uint8_t service_id)
{
    MeterExchangeScript script;
    script.service_id = service_id;
    script.class_id = 7;
    script.obis = obis;
    script.index = index;
    return script;
}

MeterExchangeTask make_task(uint16_t task_id, std::vector<std::string> meter_ids, std::vector<std::string> obis,
                            QTime time)
{
    MeterExchangeTask task;
    task.task_id = task_id;
    task.meter_ids = std::move(meter_ids);
    for (const std::string& o : obis)
        task.meter_scripts.push_back(make_script(o, 2));
    task.execution_date_times.push_back(ExecutionTimeDate{time, QDate()});
    return task;
}

Engine::Engine()
{
    executor.link = &link;
    // Every line talks to the one fake link: the tests run one line at a time.
    QObject::connect(&manager, &MetersManager::line_added, &manager, [this](Line* line) {
        QObject::connect(&link, &FakeMeterLink::state_changed, line, &Line::on_meters_state_changed);
        QObject::connect(&link, &FakeMeterLink::no_meter_answer, line, &Line::on_no_meter_exchange);
        QObject::connect(&link, &FakeMeterLink::client_busy, line, &Line::on_client_busy_changed);
        QObject::connect(&executor, &FakeScriptExecutor::request_done, line, &Line::script_done);
        QObject::connect(line, &Line::connect_to_meter, &link, &FakeMeterLink::connect_to_meter);
        QObject::connect(line, &Line::disconnect_from_meter, &link, &FakeMeterLink::reset_connection_from_meter);
        QObject::connect(line, &Line::execute_script, &executor, &FakeScriptExecutor::execute_script);
    });
    QObject::connect(&manager, &MetersManager::status_execute_task_changed, &manager,
                     [this](const MeterExchangeStatus& s) { changes.push_back(s); });
}

void Engine::add_meters(std::initializer_list<std::string> ids)
{
    std::vector<DeviceDescription> meters = manager.get_meters();
    std::vector<MeterAccessPolicy> policies;
    for (const std::string& id : ids) {
        meters.push_back(make_meter(id));
        policies.push_back(make_policy(id));
    }
    manager.set_meters(meters);
    manager.set_meter_policies(policies);
}

void Engine::pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
}

void Engine::alarm_at(QTime time, QDate date)
{
    manager.alarm_occured(date, time);
    pump();
}

void Engine::serve_meter(const std::vector<bool>& outcomes)
{
    link.accept_password();
    for (bool ok : outcomes)
        executor.finish(ok);
    pump();
}

std::vector<MeterExchangeStatus> Engine::runs_of(const std::string& meter_id, uint16_t task_id) const
{
    std::vector<MeterExchangeStatus> runs;
    for (const auto& [key, entries] : store.get_exchange_statuses()) {
        (void)key;
        for (const MeterExchangeStatus& e : entries) {
            if (e.meter_id == meter_id && e.task_id == task_id)
                runs.push_back(e);
        }
    }
    return runs;
}

MeterExchangeStatus Engine::status_of(const std::string& meter_id, uint16_t task_id) const
{
    const std::vector<MeterExchangeStatus> runs = runs_of(meter_id, task_id);
    EXPECT_FALSE(runs.empty()) << "no status for meter " << meter_id << " task " << task_id;
    return runs.empty() ? MeterExchangeStatus{} : runs.back();
}
