#pragma once
// Every long-lived component of the service, built and connected in one fixed order.
#include "settings.h"

class Service {
public:
    Service();
    void start();

private:
    Settings settings_;
};
