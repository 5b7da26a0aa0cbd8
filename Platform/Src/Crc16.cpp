/*
 * Computes a CRC-16 bitwise, high bit first, with polynomial 0x1021; one block's result can seed
 * the next.
 */
#include "Ostrel/Crc16.h"

namespace Norvi {
namespace Ostrel {

uint16_t crc16(uint16_t seed, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t crc = seed;
    if (!p) return seed;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        // Drops the bits shifted out above bit 15 before the next byte.
        crc &= 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

} // namespace Ostrel
} // namespace Norvi
