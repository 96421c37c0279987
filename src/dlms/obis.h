#pragma once
// Logical names (OBIS codes): six bytes, written as "a.b.c.d.e.f".
#include <array>
#include <cstdint>
#include <string>

namespace dlms {

struct Obis {
    std::array<uint8_t, 6> bytes{};

    Obis() = default;
    Obis(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) : bytes{{a, b, c, d, e, f}} {}

    std::string to_string() const;  // "0.0.1.0.0.255"
    // Strict parse: six dot-separated decimal numbers 0..255; false (and `out` untouched) otherwise.
    static bool parse(const std::string& text, Obis& out);

    bool operator==(const Obis& o) const { return bytes == o.bytes; }
    bool operator!=(const Obis& o) const { return bytes != o.bytes; }
    bool operator<(const Obis& o) const { return bytes < o.bytes; }
};

}  // namespace dlms
