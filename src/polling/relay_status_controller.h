#pragma once
// Read-only view of the runs of tasks that switch the relay, for the relay status command.
#include "exchange_status_controller.h"
#include "records.h"

#include <QObject>

#include <vector>

class RelayStatusController : public QObject {
    Q_OBJECT
public:
    RelayStatusController(const std::vector<MeterExchangeTask>& tasks, const ExchangeStatusController& statuses,
                          QObject* parent = nullptr);

    std::vector<MeterExchangeStatus> get_relay_statuses() const;

private:
    const std::vector<MeterExchangeTask>& tasks_;
    const ExchangeStatusController& statuses_;
};
