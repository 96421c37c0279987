#pragma once
// Facade of the polling engine: owns the meters manager and a pool of meter links, at most one
// per session. Each line in session gets a link for the meter it serves; every outcome is
// reported twice: to that line (request_done) and outward to the result handler.
#include "exchange_status_controller.h"
#include "line_link.h"
#include "meter_task_target.h"
#include "meters_manager.h"
#include "records.h"

#include <QObject>

#include <memory>
#include <unordered_map>
#include <vector>

class SPODESController : public QObject, public IMeterTaskTarget {
    Q_OBJECT
public:
    explicit SPODESController(ExchangeStatusController& controller, QObject* parent = nullptr);
    ~SPODESController() override;

    void start();
    void set_rs485_port(const QString& port);
    void set_max_sessions(int sessions);
    // Ciphered meters: our system title and the counters, for every link now and later.
    void set_ciphering(const dlms::Bytes& system_title, InvocationCounters* counters);
    std::vector<DeviceDescription> get_meters() const;
    const std::vector<MeterExchangeTask>& get_meters_tasks() const override;
    std::vector<MeterExchangeStatus> get_relay_statuses() const;
    // The live view behind get_relay_statuses(), for the command handler.
    const RelayStatusController& relay_status_view() const { return meters_manager_.relay_status_view(); }

    // The first link of the pool: the one a single session always uses.
    DLMSController& meter_link() { return links_.front()->dlms(); }
    MetersManager& meters_manager() { return meters_manager_; }
    // Links made so far; never more than the sessions allowed.
    std::size_t links_made() const { return links_.size(); }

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
    void replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> meters,
                        std::vector<MeterAccessPolicy> policies, std::vector<MeterExchangeTask> tasks) override;
    // A follow-up script of the meter whose outcome is being reported; it runs on that meter's line.
    void add_script_force(const MeterExchangeScript& script);
    void set_wait_meter_timeout(uint16_t timeout_sec);

private:
    LineLink* make_link();
    void on_line_engaged(Line* line);
    void on_line_released(Line* line);

    MetersManager meters_manager_;
    std::vector<std::unique_ptr<LineLink>> links_;
    std::vector<LineLink*> free_links_;
    std::unordered_map<Line*, LineLink*> link_of_;  // the link each engaged line is bound to
    // The line whose link is reporting an outcome right now; forced scripts go there.
    Line* reporting_line_ = nullptr;
    QString serial_device_;
    dlms::Bytes system_title_;
    InvocationCounters* counters_ = nullptr;
    uint16_t answer_timeout_sec_ = 1;
};
