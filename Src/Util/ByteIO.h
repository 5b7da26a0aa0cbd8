#pragma once
// Byte-order loads and stores, and a bounded byte reader/writer pair.
//
// The load/store helpers take a pointer the caller has already checked; they
// are the one set every packer and demuxer uses for fixed-layout fields.
// ByteReader and ByteWriter check every access themselves: a read or write
// past the end touches nothing, reads as 0 and marks the object failed
// (sticky), so a run of fields is checked once at the end, as with BitReader.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Norvi {
namespace Corvalent {

inline uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>((unsigned(p[0]) << 8) | p[1]); }
inline uint32_t loadBe24(const uint8_t* p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}
inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// n (0..8) bytes, first byte most significant.
inline uint64_t loadBeN(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
inline uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (unsigned(p[1]) << 8)); }
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeBe16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// The low n (0..8) bytes of v, most significant first.
inline void storeBeN(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
inline void storeLe16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Big-endian reads inside [data, data + size).
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

    uint8_t u8() { return take(1) ? m_data[m_pos - 1] : 0; }
    uint16_t u16() { return take(2) ? loadBe16(m_data + m_pos - 2) : 0; }
    uint32_t u24() { return take(3) ? loadBe24(m_data + m_pos - 3) : 0; }
    uint32_t u32() { return take(4) ? loadBe32(m_data + m_pos - 4) : 0; }
    uint64_t u64() { return take(8) ? loadBeN(m_data + m_pos - 8, 8) : 0; }
    // The next n bytes in place (null and failed when fewer are left).
    const uint8_t* bytes(size_t n) { return take(n) ? m_data + m_pos - n : nullptr; }
    void skip(size_t n) { take(n); }

    // Next byte without moving; 0 at the end (not a failure).
    uint8_t peek8() const { return m_pos < m_size ? m_data[m_pos] : 0; }
    size_t pos() const { return m_pos; }
    size_t left() const { return m_size - m_pos; }
    size_t size() const { return m_size; }
    const uint8_t* cursor() const { return m_data + m_pos; }
    // A read ran past the end.
    bool failed() const { return m_failed; }

private:
    // A short read consumes nothing and leaves the reader at its place, failed.
    bool take(size_t n) {
        if (m_failed || n > m_size - m_pos) {
            m_failed = true;
            return false;
        }
        m_pos += n;
        return true;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_failed = false;
};

// Big-endian writes inside [data, data + cap).
class ByteWriter {
public:
    ByteWriter(uint8_t* data, size_t cap) : m_data(data), m_cap(data ? cap : 0) {}

    void u8(unsigned v) {
        if (uint8_t* p = take(1)) p[0] = static_cast<uint8_t>(v);
    }
    void u16(unsigned v) {
        if (uint8_t* p = take(2)) storeBe16(p, v);
    }
    void u24(uint32_t v) {
        if (uint8_t* p = take(3)) {
            p[0] = static_cast<uint8_t>(v >> 16);
            storeBe16(p + 1, v);
        }
    }
    void u32(uint32_t v) {
        if (uint8_t* p = take(4)) storeBe32(p, v);
    }
    void u64(uint64_t v) {
        if (uint8_t* p = take(8)) {
            storeBe32(p, static_cast<uint32_t>(v >> 32));
            storeBe32(p + 4, static_cast<uint32_t>(v));
        }
    }
    void bytes(const void* src, size_t n) {
        if (uint8_t* p = take(n)) {
            if (n) std::memcpy(p, src, n);
        }
    }
    void fill(uint8_t value, size_t n) {
        if (uint8_t* p = take(n)) {
            if (n) std::memset(p, value, n);
        }
    }
    // Room for n bytes the caller fills itself; null (and failed) when they do not fit.
    uint8_t* reserve(size_t n) { return take(n); }

    size_t pos() const { return m_pos; }
    size_t left() const { return m_cap - m_pos; }
    uint8_t* data() const { return m_data; }
    // A write ran past the end; nothing of it was written.
    bool failed() const { return m_failed; }

private:
    uint8_t* take(size_t n) {
        if (m_failed || n > m_cap - m_pos) {
            m_failed = true;
            return nullptr;
        }
        m_pos += n;
        return m_data + m_pos - n;
    }

    uint8_t* m_data;
    size_t m_cap;
    size_t m_pos = 0;
    bool m_failed = false;
};

} // namespace Corvalent
} // namespace Norvi
