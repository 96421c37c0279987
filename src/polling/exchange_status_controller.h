#pragma once
// How each (meter, task) run went. A change reaches the run in progress, and each pair keeps
// only its last few runs, so the store stays the same size however long the service runs.
#include "clock.h"
#include "records.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class ExchangeStatusController : public QObject {
    Q_OBJECT
public:
    using StatusTable = std::unordered_map<uint32_t, std::vector<MeterExchangeStatus>>;

    // Runs kept per (meter, task) pair; the oldest finished one is dropped when a newer one is added.
    // Runs waiting or in progress are never dropped: the tasks of one id (a meter's standard set)
    // may be queued together. Every further run kept would cost about 3.6 MB at 10,000 meters with
    // five tasks each.
    static constexpr std::size_t max_runs_per_task = 2;

    explicit ExchangeStatusController(QObject* parent = nullptr);
    explicit ExchangeStatusController(Clock& clock, QObject* parent = nullptr);

    void create_exchange_status(uint16_t task_id, const std::string& meter_id, Status_execute_task status,
                                uint8_t attempts);
    void add_exchange_status(const MeterExchangeStatus& status);
    // The run in progress of the pair: its oldest run still waiting to start, else its newest run.
    std::optional<MeterExchangeStatus> find_exchange_status_by_meter_id_task_id(const std::string& meter_id,
                                                                               uint16_t task_id) const;
    void change_exchange_status(const MeterExchangeStatus& status);
    void set_exchange_status(const std::string& meter_id, uint16_t task_id, Status_execute_task status);
    const StatusTable& get_exchange_statuses() const;
    void remove_meter_with_statuses(uint32_t meter_key);
    void remove_meter_with_statuses(const std::string& meter_number);
    void remove_exchange_status_from_meter(const std::string& meter_id, uint16_t task_id);

    // The clock behind every time stamp of the store, shared with the rest of the engine.
    Clock& clock() const;

signals:
    void status_execute_task_changed(const MeterExchangeStatus& script_status);

private:
    Clock& clock_;
    StatusTable statuses_;
};
