#pragma once
// A meters manager wired to the fake link and executor as the SPODES controller wires the real
// ones, on a manual clock, with builders for the records the tests need.
#include "clock.h"
#include "exchange_status_controller.h"
#include "fake_meter_link.h"
#include "meters_manager.h"

#include <QCoreApplication>

#include <initializer_list>
#include <string>
#include <vector>

DeviceDescription make_meter(const std::string& id);
MeterAccessPolicy make_policy(const std::string& id);
MeterExchangeScript make_script(const std::string& obis, uint8_t index, uint8_t service_id = 192);
// A repeating task due daily at `time` with one get script per OBIS code (attribute 2).
MeterExchangeTask make_task(uint16_t task_id, std::vector<std::string> meter_ids, std::vector<std::string> obis,
                            QTime time);

struct Engine {
    ManualClock clock{QDateTime(QDate(2024, 3, 10), QTime(0, 4, 0))};
    ExchangeStatusController store{clock};
    MetersManager manager{store, "spodes_manager"};
    FakeMeterLink link;
    FakeScriptExecutor executor;
    std::vector<MeterExchangeStatus> changes;

    Engine();
    // Meters and policies for every id given.
    void add_meters(std::initializer_list<std::string> ids);
    // Delivers the connections the manager posted to the event loop.
    static void pump();
    // An alarm as the alarm timer delivers it, followed by the posted work.
    void alarm_at(QTime time, QDate date = QDate());
    // Connects the meter asked for and runs each of its scripts to the given outcome.
    void serve_meter(const std::vector<bool>& outcomes);
    // Latest record of (meter, task); fails the test when there is none.
    MeterExchangeStatus status_of(const std::string& meter_id, uint16_t task_id) const;
    std::vector<MeterExchangeStatus> runs_of(const std::string& meter_id, uint16_t task_id) const;
};
