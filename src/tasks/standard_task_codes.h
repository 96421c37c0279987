#pragma once
// Logical names of the objects the standard tasks read, and when in the period they are read.
#include <cstdint>
#include <string>
#include <unordered_map>

inline constexpr char OBIS_STR_PROFILE_MONTH[] = "1.0.98.1.0.255";
inline constexpr char OBIS_STR_PROFILE_DAY[] = "1.0.98.2.0.255";
inline constexpr char OBIS_STR_PROFILE_HOUR[] = "1.0.99.1.0.255";
inline constexpr char OBIS_LOG_EVENT_U[] = "0.0.99.98.0.255";
inline constexpr char OBIS_LOG_EVENT_I[] = "0.0.99.98.1.255";
inline constexpr char OBIS_LOG_EVENT_RELE[] = "0.0.99.98.2.255";
inline constexpr char OBIS_LOG_EVENT_PROG[] = "0.0.99.98.3.255";
inline constexpr char OBIS_LOG_EVENT_EXT[] = "0.0.99.98.4.255";
inline constexpr char OBIS_LOG_EVENT_COM[] = "0.0.99.98.5.255";
inline constexpr char OBIS_LOG_EVENT_ACCSESS[] = "0.0.99.98.6.255";
inline constexpr char OBIS_LOG_EVENT_DIAGNOS[] = "0.0.99.98.7.255";
inline constexpr char OBIS_LOG_EVENT_TG_POW[] = "0.0.99.98.8.255";
inline constexpr char OBIS_LOG_EVENT_QUALITY[] = "0.0.99.98.9.255";
inline constexpr char OBIS_CLOCK[] = "0.0.1.0.0.255";
inline constexpr char OBIS_RELAY_DISCONNECT_CONTROL[] = "0.0.96.3.10.255";
inline constexpr char OBIS_STR_METER_NUMBER[] = "0.0.96.1.0.255";
inline constexpr char OBIS_OTS_HIGH_PASSWORD[] = "0.0.40.0.3.255";

// Minutes after the period boundary at which a profile (or the clock) is read, so that the meter
// has closed the period's row by then.
extern const std::unordered_map<std::string, int16_t> time_shifts_minutes;
