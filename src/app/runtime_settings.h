#pragma once
// What commands change at run time is kept in the service database, never in settings.ini (the
// operator's file, a conffile under /etc when packaged), and wins over the file at every start.
#include "service_db.h"
#include "settings.h"

#include <cstdint>

// Lays the values kept in `db` over those `settings` read from the file, and returns the result.
Setting apply_runtime_settings(Settings& settings, ServiceDb& db);
// Keeps a meter time-out set by command; false when the database refused it.
bool save_meter_timeout(ServiceDb& db, uint16_t timeout_sec);
