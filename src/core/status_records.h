#pragma once
// How one task went on one meter.
#include "enums.h"

#include <QDateTime>

#include <cstdint>
#include <string>

// Fields ordered for packing: a fleet holds several runs of every task of every meter.
struct MeterExchangeStatus {
    std::string meter_id;
    QDateTime begin_execute_task;
    QDateTime end_execute_task;
    Status_execute_task status = Status_execute_task::not_supported;
    uint16_t task_id = 0;
    uint8_t attempts_connection_to_meter = 0;
};
