#pragma once
// Bounded MSB-first bit reader shared by the codec header analysers.
//
// Reads never touch a byte outside [data, data + bytes): bits past the end
// read as 0 and mark the reader failed, so a truncated header is noticed by
// the caller instead of being read out of its buffer.
#include <cstdint>

#include "Corvalent/Util/PrintLog.h"

#define CODEC_LOG(level, ...) corvalent_log(__FILE__, __LINE__, __FUNCTION__, level, __VA_ARGS__)

namespace Norvi {
namespace Corvalent {

class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t bytes) : BitReader(data, bytes, uint64_t(bytes) * 8) {}
    // A size in bits below bytes * 8 hides the bits after it too.
    BitReader(const uint8_t* data, uint32_t bytes, uint64_t sizeBits)
        : m_data(data), m_bytes(data ? bytes : 0), m_size(sizeBits), m_index(0), m_failed(false) {
        if (m_size > uint64_t(m_bytes) * 8) m_size = uint64_t(m_bytes) * 8;
    }

    // Next n bits (n <= 32) without moving.
    uint32_t peek(unsigned n) const {
        if (n == 0) return 0;
        if (n > 32) n = 32;
        uint64_t window = 0;
        uint64_t byte = m_index >> 3;
        for (unsigned k = 0; k < 5; ++k) {
            window <<= 8;
            if (byte + k < m_bytes) window |= m_data[byte + k];
        }
        window <<= 24 + (m_index & 7);  // 40 loaded bits to the top, then drop the consumed ones
        uint32_t v = uint32_t(window >> (64 - n));
        if (m_index + n > m_size) {  // hide bits beyond the size in bits
            uint64_t past = m_index + n - m_size;
            v = past >= n ? 0 : v & ~((uint32_t(1) << past) - 1);
        }
        return v;
    }

    uint32_t read(unsigned n) {
        uint32_t v = peek(n);
        skip(n);
        return v;
    }

    bool readFlag() { return read(1) != 0; }

    // Up to 64 bits, first bits most significant.
    uint64_t read64(unsigned n) {
        if (n <= 32) return read(n);
        uint64_t hi = read(n - 32);
        return (hi << 32) | read(32);
    }

    void skip(uint64_t n) {
        m_index += n;
        if (m_index > m_size) m_failed = true;
    }

    void alignByte() {
        if (m_index & 7) skip(8 - (m_index & 7));
    }

    // Unsigned Exp-Golomb. False when the data ends first or when no 1 bit
    // comes within 32 bits (no 32-bit value has such a code).
    bool readUe(uint32_t& value) {
        unsigned zeros = 0;
        for (;;) {
            if (m_index >= m_size) {
                m_failed = true;
                return false;
            }
            if (read(1)) break;
            if (++zeros > 31) {
                m_failed = true;
                return false;
            }
        }
        uint32_t suffix = read(zeros);
        if (m_failed) return false;
        value = uint32_t((uint64_t(1) << zeros) - 1 + suffix);
        return true;
    }

    bool readSe(int32_t& value) {
        uint32_t k;
        if (!readUe(k)) return false;
        value = (k & 1) ? int32_t((uint64_t(k) + 1) / 2) : -int32_t(k / 2);
        return true;
    }

    int64_t left() const { return int64_t(m_size) - int64_t(m_index); }
    uint64_t index() const { return m_index; }
    uint64_t size() const { return m_size; }
    // A read ran past the end, or an Exp-Golomb code was impossible.
    bool failed() const { return m_failed; }

private:
    const uint8_t* m_data;
    uint32_t m_bytes;
    uint64_t m_size;
    uint64_t m_index;
    bool m_failed;
};

} // namespace Corvalent
} // namespace Norvi
