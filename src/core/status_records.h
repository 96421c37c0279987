#pragma once
// How one task went on one meter.
#include "enums.h"

#include <QDateTime>

#include <cstdint>
#include <string>

struct MeterExchangeStatus {
    uint16_t task_id = 0;
    std::string meter_id;
    QDateTime begin_execute_task;
    Status_execute_task status = Status_execute_task::not_supported;
    QDateTime end_execute_task;
    uint8_t attempts_connection_to_meter = 0;
};
