#pragma once
// CRC-16/X-25 as HDLC uses it for HCS and FCS (sent low byte first).
#include "dlms/bytes.h"

namespace dlms {

uint16_t crc16_x25(const Bytes& data, std::size_t begin, std::size_t end);
uint16_t crc16_x25(const Bytes& data);

}  // namespace dlms
