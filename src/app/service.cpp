#include "service.h"

Service::Service() = default;

void Service::start()
{
}
