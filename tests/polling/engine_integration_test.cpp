// The whole engine (SPODES controller, meters manager, DLMS controller) against simulated
// meters on loopback TCP: one good meter, one that never answers, one with another password.
#include "log_lines.h"
#include "sim_fixture.h"
#include "spodes_controller.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {
Status_execute_task final_status(const ExchangeStatusController& store, uint32_t meter)
{
    const auto& table = store.get_exchange_statuses();
    const auto it = table.find(meter);
    if (it == table.end() || it->second.empty())
        return Status_execute_task::not_supported;
    return it->second.back().status;
}

bool finished(Status_execute_task s)
{
    return s != Status_execute_task::not_supported && s != Status_execute_task::wait_begin_starting_execute;
}

// The WARNING lines logged since the capture was last cleared that hold `text`.
int warnings_with(const std::string& text)
{
    int n = 0;
    for (const std::string& line : captured_log_lines())
        n += line.rfind("WARNING: ", 0) == 0 && line.find(text) != std::string::npos ? 1 : 0;
    return n;
}
} // namespace

TEST(EngineIntegration, good_silent_and_wrong_password_meters_end_done_no_answer_access_denied)
{
    SimulatedMeters meters({
        SimMeter(1001),
        SimMeter(1002, 0, dlms::Authentication::High, "12345678", {fault(sim::FaultKind::NoAnswer, 1)}),
        SimMeter(1003, 0, dlms::Authentication::High, "other123"),
    });
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    install_log_line_capture(true);
    captured_log_lines().clear();

    ExchangeStatusController store;
    SPODESController engine(store);
    engine.set_wait_meter_timeout(1);
    engine.set_max_sessions(1); // one link serves all three, in order, as a single line would

    std::vector<DeviceDescription> devices;
    std::vector<MeterAccessPolicy> policies;
    MeterExchangeTask task;
    task.task_id = 7;
    for (std::size_t i = 0; i < 3; ++i) {
        devices.push_back(meters.device(i));
        policies.push_back(MeterAccessPolicy{devices.back().meter_id, 0,
                                             {MeterSecurity{EncryptTypes::HighPassword, "12345678"}}});
        task.meter_ids.push_back(devices.back().meter_id);
    }
    MeterExchangeScript read_clock;
    read_clock.service_id = DLMS_COMMAND_GET;
    read_clock.class_id = 8;
    read_clock.obis = "0.0.1.0.0.255";
    read_clock.index = 2;
    MeterExchangeScript read_number = read_clock;
    read_number.class_id = 1;
    read_number.obis = "0.0.96.1.0.255";
    task.meter_scripts = {read_clock, read_number};
    task.execution_date_times = {ExecutionTimeDate{QTime(12, 0, 0), QDate()}};
    engine.set_meters(devices);
    engine.set_meter_policies(policies);
    engine.set_meter_tasks({task});

    QSignalSpy reads(&engine, &SPODESController::object_data_read_from_meter);
    QSignalSpy busy(&engine.meter_link(), &DLMSController::client_busy);
    engine.meters_manager().alarm_occured(QDate(), QTime(12, 0, 0));

    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (finished(final_status(store, 1001)) && finished(final_status(store, 1002))
            && finished(final_status(store, 1003)) && engine.meters_manager().is_idle())
            break;
    }
    EXPECT_EQ(final_status(store, 1001), Status_execute_task::done);
    EXPECT_EQ(final_status(store, 1002), Status_execute_task::no_answer);
    EXPECT_EQ(final_status(store, 1003), Status_execute_task::access_denied);
    EXPECT_EQ(reads.count(), 2) << "both scripts of the good meter reach the result handler";
    EXPECT_TRUE(engine.meters_manager().is_idle());
    ASSERT_FALSE(busy.isEmpty());
    EXPECT_FALSE(busy.last().at(0).toBool()) << "the client is free";
    EXPECT_NE(engine.meter_link().state(), DLMSControllerStates::ConnectedToMeter);
    // Routine lines are debug lines; every meter that was not read is named at WARNING.
    EXPECT_EQ(warnings_with("No exchange with meter 1002"), 1);
    EXPECT_EQ(warnings_with("Meter 1003 of task_id 7 ended with status Status_execute_task::access_denied"), 1);
    EXPECT_EQ(warnings_with("1001"), 0) << "the meter read in full is not warned about";
}

TEST(EngineIntegration, script_that_cannot_be_sent_fails_instead_of_stalling)
{
    SimulatedMeters meters({SimMeter(2001)});
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    install_log_line_capture(true);
    captured_log_lines().clear();
    ExchangeStatusController store;
    SPODESController engine(store);
    engine.set_wait_meter_timeout(1);

    const DeviceDescription device = meters.device(0);
    MeterExchangeTask task;
    task.task_id = 3;
    task.meter_ids = {device.meter_id};
    MeterExchangeScript unknown_service;
    unknown_service.service_id = 194;
    unknown_service.class_id = 1;
    unknown_service.obis = "0.0.96.1.0.255";
    unknown_service.index = 2;
    MeterExchangeScript bad_obis = unknown_service;
    bad_obis.service_id = DLMS_COMMAND_GET;
    bad_obis.obis = "not.an.obis";
    task.meter_scripts = {unknown_service, bad_obis};
    task.execution_date_times = {ExecutionTimeDate{QTime(1, 0, 0), QDate()}};
    engine.set_meters({device});
    engine.set_meter_policies({MeterAccessPolicy{device.meter_id, 0, {MeterSecurity{EncryptTypes::HighPassword, "12345678"}}}});
    engine.set_meter_tasks({task});

    QSignalSpy done(&engine, &SPODESController::request_done);
    engine.meters_manager().alarm_occured(QDate(), QTime(1, 0, 0));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && !(finished(final_status(store, 2001)) && engine.meters_manager().is_idle()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    EXPECT_EQ(final_status(store, 2001), Status_execute_task::partially_completed);
    ASSERT_EQ(done.count(), 2);
    EXPECT_FALSE(done.at(0).at(2).toBool());
    EXPECT_FALSE(done.at(1).at(2).toBool());
    EXPECT_EQ(warnings_with("Meter 2001 of task_id 3 ended with status Status_execute_task::partially_completed"), 1);
}
