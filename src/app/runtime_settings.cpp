#include "runtime_settings.h"

#include <easylogging++.h>

#include <charconv>
#include <string>

namespace {
const std::string kMeterTimeoutKey = "wait_meter_timeout";
} // namespace

Setting apply_runtime_settings(Settings& settings, ServiceDb& db)
{
    const std::optional<std::string> stored = db.runtime_setting(kMeterTimeoutKey);
    if (stored) {
        unsigned value = 0;
        const char* end = stored->data() + stored->size();
        const auto [ptr, ec] = std::from_chars(stored->data(), end, value);
        if (ec == std::errc() && ptr == end && value <= 0xFFFFu) {
            const uint16_t file_value = settings.get_settings().wait_meter_timeout;
            settings.set_wait_meter_timeout(static_cast<uint16_t>(value));
            if (settings.get_settings().wait_meter_timeout != file_value)
                CLOG(INFO, "default") << "Meter timeout" << settings.get_settings().wait_meter_timeout
                                      << "sec, set by command, in force over" << file_value << "sec of settings.ini";
        } else {
            CLOG(WARNING, "default") << "Database. Unusable meter timeout" << *stored << "; settings.ini's is used";
        }
    }
    return settings.get_settings();
}

bool save_meter_timeout(ServiceDb& db, uint16_t timeout_sec)
{
    return db.runtime_setting_put(kMeterTimeoutKey, std::to_string(timeout_sec == 0 ? 1 : timeout_sec));
}
