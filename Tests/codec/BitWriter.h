/*
 * Packs bits into bytes from the highest bit down; the writing methods all end in bit() and return
 * the writer, so calls chain. A NAL unit is built by writing its fields, closing with trailing(),
 * passing data() through escapeRbsp and joining the result to a start code with concat.
 */
#pragma once
// Writes hand-built bitstreams for the codec analyser tests: fixed-width
// fields, Exp-Golomb codes, RBSP trailing bits, emulation prevention and
// Annex-B framing.
#include <cstdint>
#include <vector>

namespace codec_test {

class BitWriter {
public:
    // Writes the low bits of value, highest first, and ignores those above; 0 bits writes nothing,
    // and bits must not exceed 64.
    BitWriter& u(uint64_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) bit((value >> i) & 1);
        return *this;
    }
    BitWriter& flag(bool b) { return bit(b); }
    BitWriter& ue(uint64_t value) {
        uint64_t v = value + 1;
        unsigned len = 0;
        while ((v >> len) > 1) ++len;
        // As many zeros as there are bits after the leading 1 of v. For value 3, v is 4 and len 2,
        // giving 00100.
        u(0, len);
        return u(v, len + 1);
    }
    // Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4.
    BitWriter& se(int64_t value) { return ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value)); }
    BitWriter& bytes(const std::vector<uint8_t>& b) {
        for (uint8_t x : b) u(x, 8);
        return *this;
    }
    // rbsp_stop_one_bit and alignment zeros.
    BitWriter& trailing() {
        bit(1);
        while (m_bits % 8) bit(0);
        return *this;
    }
    BitWriter& align() {
        while (m_bits % 8) bit(0);
        return *this;
    }
    size_t bitCount() const { return m_bits; }
    std::vector<uint8_t> data() const { return m_out; }

private:
    BitWriter& bit(bool b) {
        // A fresh zero byte must exist before back() is touched.
        if (m_bits % 8 == 0) m_out.push_back(0);
        if (b) m_out.back() |= uint8_t(0x80 >> (m_bits % 8));
        ++m_bits;
        return *this;
    }
    std::vector<uint8_t> m_out;
    size_t m_bits = 0;
};

// Inserts emulation_prevention_three_byte where the NAL syntax asks for it.
inline std::vector<uint8_t> escapeRbsp(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The inserted 3 breaks the run, so four zeros become 0 0 3 0 0.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const std::vector<uint8_t>& startCode3() {
    static const std::vector<uint8_t> sc{0, 0, 1};
    return sc;
}
inline const std::vector<uint8_t>& startCode4() {
    static const std::vector<uint8_t> sc{0, 0, 0, 1};
    return sc;
}

} // namespace codec_test
