#include "dlms/crc16.h"

#include <array>

namespace dlms {

namespace {

// Reflected polynomial 0x8408 (0x1021 bit-reversed), table-driven for the per-byte step.
constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? ((c >> 1) ^ 0x8408) : (c >> 1);
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t crc16_x25(const Bytes& data, std::size_t begin, std::size_t end)
{
    uint16_t crc = 0xFFFF;
    if (end > data.size())
        end = data.size();
    for (std::size_t i = begin; i < end; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF]);
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

uint16_t crc16_x25(const Bytes& data)
{
    return crc16_x25(data, 0, data.size());
}

}  // namespace dlms
