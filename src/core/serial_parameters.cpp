#include "serial_parameters.h"

#include <charconv>

namespace {
bool read_u32(const std::string& text, uint32_t& out)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}
} // namespace

bool usable_baud(uint32_t baud)
{
    switch (baud) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200:
        return true;
    default:
        return false;
    }
}

bool usable_parity(const std::string& parity)
{
    return parity == "none" || parity == "even" || parity == "odd";
}

bool usable_stop_bits(uint32_t stop_bits)
{
    return stop_bits == 1 || stop_bits == 2;
}

void set_serial_fields(GrayListParameters& meter, const std::string& channel, const std::string& baud,
                       const std::string& parity, const std::string& stop_bits)
{
    meter.serial = channel == "rs485";
    if (!meter.serial)
        return;
    uint32_t n = 0;
    if (read_u32(baud, n) && usable_baud(n))
        meter.baud = n;
    if (usable_parity(parity))
        meter.parity = parity;
    if (read_u32(stop_bits, n) && usable_stop_bits(n))
        meter.stop_bits = static_cast<uint8_t>(n);
}

std::string serial_channel_parameters(const GrayListParameters& meter)
{
    const int parity = meter.parity == "even" ? 2 : meter.parity == "odd" ? 3 : 0;
    return std::to_string(meter.baud) + ":" + std::to_string(meter.stop_bits) + ":" + std::to_string(parity);
}
