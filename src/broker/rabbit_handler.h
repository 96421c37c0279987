#pragma once
// The broker link the service uses: hands every consumed message to data_received.
#include "irabbit_controller.h"

class RabbitHandler : public IRabbitController {
    Q_OBJECT
public:
    using IRabbitController::IRabbitController;

protected slots:
    void messageReceived() override;
};
