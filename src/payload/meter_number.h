#pragma once
// The meter number as the signed 32-bit "modem_id" of the uplink and as the gray-list key.
#include <cstdint>
#include <string>

// The leading decimal number of `meter_id`; false when there is none or it lies outside the
// signed 32-bit range, which a modem number cannot carry.
[[nodiscard]] bool meter_number_to_modem_id(const std::string& meter_id, int32_t& modem_id);

// The gray-list key of the meter a task result came from, for updating its entry after a
// confirmed change; false, with a WARNING that the gray list was not updated, when `meter_id`
// carries no such number.
[[nodiscard]] bool gray_list_id_for_update(const std::string& meter_id, uint32_t& id);
