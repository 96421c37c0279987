#pragma once
// The parts of the "get_service_status" reply that come from the engine.
#include "round_figures.h"

#include <QJsonValue>

QJsonValue polling_status_to_json(const PollingStatus& status);
