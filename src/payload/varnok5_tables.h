#pragma once
// The meter tables whose rows become payloads: three load profiles and ten event logs.
// Not inline on purpose: the task side has character arrays of the same names, and two inline
// variables of one name are merged by the linker whatever their types, so a string_view here
// would read the other's characters as its length and pointer. Internal linkage keeps them apart.
#include <string_view>

constexpr std::string_view OBIS_STR_PROFILE_HOUR = "1.0.99.1.0.255";
constexpr std::string_view OBIS_STR_PROFILE_DAY = "1.0.98.2.0.255";
constexpr std::string_view OBIS_STR_PROFILE_MONTH = "1.0.98.1.0.255";

constexpr std::string_view OBIS_LOG_EVENT_U = "0.0.99.98.0.255";
constexpr std::string_view OBIS_LOG_EVENT_I = "0.0.99.98.1.255";
constexpr std::string_view OBIS_LOG_EVENT_RELE = "0.0.99.98.2.255";
constexpr std::string_view OBIS_LOG_EVENT_PROG = "0.0.99.98.3.255";
constexpr std::string_view OBIS_LOG_EVENT_EXT = "0.0.99.98.4.255";
constexpr std::string_view OBIS_LOG_EVENT_COM = "0.0.99.98.5.255";
constexpr std::string_view OBIS_LOG_EVENT_ACCSESS = "0.0.99.98.6.255";
constexpr std::string_view OBIS_LOG_EVENT_DIAGNOS = "0.0.99.98.7.255";
constexpr std::string_view OBIS_LOG_EVENT_TG_POW = "0.0.99.98.8.255";
constexpr std::string_view OBIS_LOG_EVENT_QUALITY = "0.0.99.98.9.255";

// The log number (fifth value group) of one of the ten event logs, compared as exact text; -1 for
// any other table.
inline int event_log_number(std::string_view table)
{
    constexpr std::string_view prefix = "0.0.99.98.";
    constexpr std::string_view suffix = ".255";
    if (table.size() != prefix.size() + 1 + suffix.size() || table.substr(0, prefix.size()) != prefix
        || table.substr(prefix.size() + 1) != suffix)
        return -1;
    const char digit = table[prefix.size()];
    return digit >= '0' && digit <= '9' ? digit - '0' : -1;
}
