#pragma once
// Facade of the polling engine: owns the meter link and the meters manager, turns each script
// into one GET, SET or ACTION on the connected meter and reports every outcome twice: to the
// manager (request_done) and outward to the result handler.
#include "dlms_controller.h"
#include "exchange_status_controller.h"
#include "meter_task_target.h"
#include "meters_manager.h"
#include "records.h"

#include <QObject>

class SPODESController : public QObject, public IMeterTaskTarget {
    Q_OBJECT
public:
    explicit SPODESController(ExchangeStatusController& controller, QObject* parent = nullptr);

    void start();
    void set_rs485_port(const QString& port);
    const std::vector<DeviceDescription>& get_meters() const;
    const std::vector<MeterExchangeTask>& get_meters_tasks() const override;
    std::vector<MeterExchangeStatus> get_relay_statuses() const;

    DLMSController& meter_link() { return dlms_controller_; }
    MetersManager& meters_manager() { return meters_manager_; }

signals:
    void request_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script, bool is_successful);
    void object_data_read_from_meter(dlms::CosemObject* obj, const DeviceDescription& meter,
                                     const MeterExchangeScript& executed_script);
    void object_data_set_to_meter(dlms::CosemObject* obj, const DeviceDescription& meter,
                                  const MeterExchangeScript& executed_script);
    void object_action_done_to_meter(dlms::CosemObject* obj, const DeviceDescription& meter,
                                     const MeterExchangeScript& executed_script, bool result);
    void status_execute_task_changed(const MeterExchangeStatus& script_status);

public slots:
    void set_meters(std::vector<DeviceDescription> m) override;
    void set_meter_policies(std::vector<MeterAccessPolicy> mp) override;
    void set_meter_tasks(std::vector<MeterExchangeTask> tsks) override;
    void add_script_force(const MeterExchangeScript& script);
    void set_wait_meter_timeout(uint16_t timeout_sec);
    void on_object_read(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void on_object_set(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void on_object_action_done(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void on_request_error(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void execute_script(const MeterExchangeScript& script);

private:
    void fail_unsent_script();

    DLMSController dlms_controller_;
    MetersManager meters_manager_;
    MeterExchangeScript current_script_;
    DeviceDescription current_meter_;
};
