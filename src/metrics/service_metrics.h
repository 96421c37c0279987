#pragma once
// The service's Prometheus metrics. Plain calls that any component makes where the thing happens;
// each is a few atomic operations, safe from any thread, and counts whether or not an endpoint
// serves them (start_metrics_endpoint).
#include <cstddef>
#include <cstdint>
#include <string>

namespace metrics {

enum class PollOutcome { Done, Partial, Failed, NoAnswer };

void count_poll(PollOutcome outcome);
// A meter task polled again within its period after failing (counted in count_poll too).
void count_task_retry(PollOutcome outcome);
void observe_round_seconds(double seconds);
void set_gray_list_meters(std::size_t meters);
// Meters that call in: identified connections held, and callers waiting to be identified.
void set_inbound(std::size_t connections, std::size_t unidentified);
// Callers of the inbound listener: identified as a meter of the gray list and kept, or closed.
// Reasons: "too_many" (more callers waiting for identification than allowed), "timeout" (not
// identified in time), "unknown_meter" (no inbound meter of the gray list), "failed" (the public
// association or the reading of the meter's number failed), "hung_up" (closed by the caller).
void count_inbound_accepted();
void count_inbound_refused(const std::string& reason);
// +1 when a meter session opens, -1 when it ends; several polling lines add up.
void set_sessions_busy_delta(int change);
void count_rows(std::uint64_t rows = 1);
void count_uplink_made();
void count_uplink_published();
void count_uplink_confirmed();
void set_outbox(std::size_t messages, double oldest_age_seconds);
void set_broker_connected(bool connected);
void count_broker_reconnect();
void count_clock_correction();
void count_command_refused();
// A meter clock correction not made: "unsynchronised", "controller_clock" or "too_few_meters".
void count_clock_correction_withheld(const std::string& reason);
void set_controller_clock_doubted(bool doubted);

// Serves /metrics on "address:port" (IPv4 or [IPv6]). False with a readable reason when the text
// is no such address or the port cannot be bound. Call once, at start.
bool start_metrics_endpoint(const std::string& listen, std::string& error);
void stop_metrics_endpoint();

} // namespace metrics
