#pragma once
// What the simulated meters measure: a daily load curve with noise for the energy columns, and
// random events with plausible values for the ten event logs. All of it follows from a seed.
#include <array>

#include "sim_random.h"
#include "sim_table.h"

namespace sim {

constexpr int kEventLogs = 10;

// Per meter: average active energy per hour (Wh), reactive share, exported share.
struct LoadShape {
    double base_wh = 1000;
    double reactive_ratio = 0.3;
    double export_ratio = 0;
};

LoadShape load_shape_for(uint64_t meter_seed);
// Energy of A+, A-, R+, R- (Wh, varh) registered during the hour that starts at `hour_start`.
std::array<uint32_t, 4> hour_increments(uint64_t meter_seed, LocalSeconds hour_start, const LoadShape& shape);

std::vector<Column> hour_profile_columns();    // clock + A+/A-/R+/R- per hour (1.0.x.29.0.255)
std::vector<Column> energy_total_columns();    // clock + A+/A-/R+/R- totals (1.0.x.8.0.255)
std::vector<Column> event_log_columns(int log);  // clock + event code (+ details for logs 0, 3, 5, 6)
dlms::Obis event_log_name(int log);            // 0.0.99.98.log.255
dlms::Obis event_code_name(int log);           // 0.0.96.11.log.255

// A random event of `log` (cells after the clock column).
std::array<uint32_t, 4> random_event(int log, Rng& rng);

// Event codes the meter writes for what happens to it over the wire.
namespace event {
constexpr int kRelayLog = 2, kProgrammingLog = 3, kAccessLog = 6;
constexpr uint32_t kRelayDisconnected = 1, kRelayConnected = 2;
constexpr uint32_t kClockSet = 1, kClockShifted = 2, kSecretChanged = 3;
constexpr uint32_t kAuthenticationFailed = 1;
}  // namespace event

}  // namespace sim
