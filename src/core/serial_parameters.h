#pragma once
// The serial settings a gray-list entry may give, checked in one place for the file and the
// commands: a value outside these keeps the default (9600 baud, no parity, one stop bit).
#include "meter_records.h"

#include <cstdint>
#include <string>

bool usable_baud(uint32_t baud);
bool usable_parity(const std::string& parity);
bool usable_stop_bits(uint32_t stop_bits);
// Sets the serial fields of `meter` from text attributes; `channel` "rs485" makes it serial.
void set_serial_fields(GrayListParameters& meter, const std::string& channel, const std::string& baud,
                       const std::string& parity, const std::string& stop_bits);
// "baud:stop_bits:parity" in the numbering of the serial connector (parity 0 none, 2 even, 3 odd).
std::string serial_channel_parameters(const GrayListParameters& meter);
