#pragma once
// CRC-16 of the base library: polynomial 0x1021, most significant bit first,
// no reflection, no final xor (the XMODEM form when the seed is 0). The seed
// is the register's start value, so a running CRC can be continued.
#include <cstddef>
#include <cstdint>

namespace Norvi {
namespace Ostrel {

uint16_t crc16(uint16_t seed, const void* data, size_t len);

} // namespace Ostrel
} // namespace Norvi
