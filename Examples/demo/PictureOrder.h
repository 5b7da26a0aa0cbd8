/*
 * Turns parameter sets and first slices, given in decoding order, into a presentation position for
 * each picture. Each NAL unit is cut to a prefix, stripped of its escape bytes and read bit by
 * bit. Parameter sets are stored by id, and a slice looks up its PPS and through it the SPS, so
 * both must have been passed in before the slices that name them. The counter carries state from
 * one picture to the next, so skipping or reordering pictures changes the later results. One
 * counter serves one stream of one codec.
 */
#pragma once
// Picture order counts (H.264 8.2.1, H.265 8.3.1) from parameter sets and
// slice headers, so that pictures read in decoding order can be timed in
// presentation order. Reads are bounded; an unreadable header says so.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalent_demo {

using Bytes = std::vector<uint8_t>;

// Exp-Golomb reader over an RBSP; reads past the end fail for good.
class BitReader {
public:
    BitReader(const uint8_t* p, size_t n) : m_p(p), m_bits(n * 8) {}
    bool ok() const { return m_ok; }
    // Reads n bits, most significant first. Failed bits come back as 0, so a parser may read a
    // whole run of fields and test ok() once before it uses them.
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Counts leading zeros, then reads that many bits behind the 1. For 00101 there are two zeros,
    // so the result is (4 - 1) + binary 01 = 4. More than 31 zeros fails the reader, which also
    // keeps the shift within 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (m_ok && bit() == 0)
            if (++zeros > 31) m_ok = false;
        if (!m_ok) return 0;
        return ((1u << zeros) - 1) + u(zeros);
    }
    // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    void skip(size_t n) {
        // Compares with the bits left instead of adding to m_pos first, so a huge n cannot wrap
        // around. A skip that is too long fails the reader without moving it.
        if (n > m_bits - m_pos) m_ok = false;
        else m_pos += n;
    }

private:
    uint32_t bit() {
        if (!m_ok || m_pos >= m_bits) {
            m_ok = false;
            return 0;
        }
        const uint32_t b = (m_p[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        return b;
    }
    const uint8_t* m_p;
    size_t m_bits, m_pos = 0;
    bool m_ok = true;
};

// The RBSP of the first bytes of a NAL unit (header included), emulation
// prevention bytes taken out.
Bytes rbspOf(const uint8_t* p, size_t n, size_t limit) {
    // The limit counts bytes before the escapes are removed, so the result may be shorter than
    // limit.
    n = std::min(n, limit);
    Bytes out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        // 00 00 03 01 becomes 00 00 01. The run restarts after a dropped 03, so the zeros behind
        // it are counted afresh.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

enum class VideoCodec { H264, H265 };

// Picture order counts (H.264 8.2.1, H.265 8.3.1) from the parameter sets and
// slice headers, in decoding order. A picture that starts a new coded video
// sequence (IDR, BLA) restarts the count.
class PocCounter {
public:
    explicit PocCounter(VideoCodec c) : m_h265(c == VideoCodec::H265) {}

    // A readable set replaces an earlier one with the same id, while an unreadable one leaves the
    // earlier set in force. NAL units of other types are ignored.
    void parameterSet(const uint8_t* p, size_t n) {
        const Bytes r = rbspOf(p, n, 4096);
        if (m_h265) {
            const int t = (p[0] >> 1) & 0x3F;
            if (t == 33) sps265(r);
            if (t == 34) pps265(r);
        } else {
            const int t = p[0] & 0x1F;
            if (t == 7) sps264(r);
            if (t == 8) pps264(r);
        }
    }

    struct Picture {
        int poc = 0;
        bool restart = false;  // first picture of a coded video sequence
        bool known = false;    // the slice header could be read
    };

    // The first slice of a picture.
    Picture slice(const uint8_t* p, size_t n) {
        // Only fields near the front of the slice header are needed, so unescaping the whole slice
        // would be wasted work.
        const Bytes r = rbspOf(p, n, 256);
        Picture pic = m_h265 ? slice265(r) : slice264(r);
        // Cleared only after the slice has been parsed, because the parsers read it to treat the
        // first picture as a restart. An unreadable first slice clears it too.
        m_first = false;
        if (!pic.known) {
            // Unreadable: keep decoding order.
            pic.poc = ++m_lastPoc;
            return pic;
        }
        m_lastPoc = pic.poc;
        return pic;
    }

private:
    // Only the fields the count depends on are kept. For H.265 just valid, separateColour and
    // log2MaxPocLsb are filled, and the rest keep their defaults.
    struct Sps {
        bool valid = false;
        int log2MaxFrameNum = 4, pocType = 0, log2MaxPocLsb = 4;
        bool deltaAlwaysZero = false, frameMbsOnly = true, separateColour = false;
        int offsetNonRef = 0, offsetTopBottom = 0;
        std::vector<int> cycle;
    };
    struct Pps {
        bool valid = false;
        int sps = 0;
        bool bottomPoc = false;      // H.264 bottom_field_pic_order_in_frame_present_flag
        bool dependentSlices = false, outputFlag = false;
        int extraBits = 0;
    };

    void sps264(const Bytes& r) {
        // Starts behind the one-byte NAL header.
        BitReader b(r.data() + 1, r.size() - 1);
        const uint32_t profile = b.u(8);
        b.u(16);
        const uint32_t id = b.ue();
        if (!b.ok() || id > 31) return;
        Sps s;
        // These profiles insert chroma format, bit depths and scaling lists here. They must be
        // stepped over exactly, or each later field would be read from the wrong bits.
        if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
            profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
            profile == 135) {
            const uint32_t chroma = b.ue();
            if (chroma == 3) s.separateColour = b.u(1);
            b.ue();
            b.ue();
            b.u(1);
            if (b.u(1)) {  // scaling matrices
                for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i) {
                    if (!b.u(1)) continue;
                    const int size = i < 6 ? 16 : 64;
                    int last = 8, next = 8;
                    for (int j = 0; j < size && b.ok(); ++j) {
                        // Once next becomes 0 the rest of the list has no bits in the stream, so
                        // reading must stop. With last = 8 and a delta of -8, (8 - 8 + 256) % 256
                        // gives 0.
                        if (next != 0) next = (last + b.se() + 256) % 256;
                        last = next == 0 ? last : next;
                    }
                }
            }
        }
        s.log2MaxFrameNum = static_cast<int>(b.ue()) + 4;
        s.pocType = static_cast<int>(b.ue());
        if (s.pocType == 0) {
            s.log2MaxPocLsb = static_cast<int>(b.ue()) + 4;
        } else if (s.pocType == 1) {
            s.deltaAlwaysZero = b.u(1);
            s.offsetNonRef = b.se();
            s.offsetTopBottom = b.se();
            const uint32_t n = b.ue();
            // Bounds the cycle. Returning here stores nothing, so an earlier SPS with this id
            // stays.
            if (n > 255) return;
            for (uint32_t i = 0; i < n && b.ok(); ++i) s.cycle.push_back(b.se());
        }
        b.ue();
        b.u(1);
        b.ue();
        b.ue();
        s.frameMbsOnly = b.u(1);
        // The two log2 values are later used as bit counts and shift widths, so an SPS with values
        // over 16 is not stored.
        if (!b.ok() || s.pocType > 2 || s.log2MaxFrameNum > 16 || s.log2MaxPocLsb > 16) return;
        s.valid = true;
        m_sps[id] = s;
    }
    void pps264(const Bytes& r) {
        BitReader b(r.data() + 1, r.size() - 1);
        const uint32_t id = b.ue();
        Pps q;
        q.sps = static_cast<int>(b.ue());
        b.u(1);
        q.bottomPoc = b.u(1);
        if (!b.ok() || id > 255 || q.sps > 31) return;
        q.valid = true;
        m_pps[id] = q;
    }
    Picture slice264(const Bytes& r) {
        Picture pic;
        if (r.size() < 2) return pic;
        const int type = r[0] & 0x1F;
        // Non-zero nal_ref_idc: other pictures may refer to this one, and only then does it become
        // the base for the next count.
        const bool ref = (r[0] & 0x60) != 0;
        const bool idr = type == 5;
        BitReader b(r.data() + 1, r.size() - 1);
        b.ue();
        b.ue();
        const uint32_t ppsId = b.ue();
        // The id is range-checked before it indexes m_pps. A slice whose PPS or SPS has not been
        // stored comes back with known false.
        if (!b.ok() || ppsId > 255 || !m_pps[ppsId].valid || !m_sps[m_pps[ppsId].sps].valid) return pic;
        const Pps& q = m_pps[ppsId];
        const Sps& s = m_sps[q.sps];
        if (s.separateColour) b.u(2);
        const int frameNum = static_cast<int>(b.u(s.log2MaxFrameNum));
        bool field = false;
        if (!s.frameMbsOnly) {
            field = b.u(1);
            if (field) b.u(1);
        }
        // IDR slices carry an extra idr_pic_id in front of the order count fields.
        if (idr) b.ue();
        int lsb = 0, delta0 = 0;
        if (s.pocType == 0) {
            lsb = static_cast<int>(b.u(s.log2MaxPocLsb));
            if (q.bottomPoc && !field) b.se();
        } else if (s.pocType == 1 && !s.deltaAlwaysZero) {
            delta0 = b.se();
        }
        if (!b.ok()) return pic;
        pic.known = true;
        // A stream that is joined at a picture other than an IDR still gets a defined start.
        pic.restart = idr || m_first;
        const int maxFrameNum = 1 << s.log2MaxFrameNum;
        if (s.pocType == 0) {
            if (pic.restart) m_prevMsb = m_prevLsb = 0;
            const int maxLsb = 1 << s.log2MaxPocLsb;
            int msb = m_prevMsb;
            // The slice holds only the low bits, so a jump of half the range or more is read as a
            // wrap. With maxLsb 16, going from 14 to 2 adds 16 and gives 18; going back from 2
            // (msb 16) to 14 subtracts 16 and gives 14.
            if (lsb < m_prevLsb && m_prevLsb - lsb >= maxLsb / 2) msb += maxLsb;
            else if (lsb > m_prevLsb && lsb - m_prevLsb > maxLsb / 2) msb -= maxLsb;
            pic.poc = msb + lsb;
            // Non-reference pictures leave the base alone, since the slices that follow are coded
            // against the last reference picture.
            if (ref) {
                m_prevMsb = msb;
                m_prevLsb = lsb;
            }
        } else {
            int64_t offset = 0;
            // A frame number lower than the previous one means it wrapped: with maxFrameNum 16,
            // going from 15 to 0 raises the offset by 16.
            if (!pic.restart) offset = m_prevFrameNum > frameNum ? m_prevOffset + maxFrameNum : m_prevOffset;
            if (s.pocType == 1) {
                const int64_t n = static_cast<int64_t>(s.cycle.size());
                int64_t abs = n ? offset + frameNum : 0;
                if (!ref && abs > 0) --abs;
                int64_t expected = 0;
                if (abs > 0) {
                    int64_t perCycle = 0;
                    for (int v : s.cycle) perCycle += v;
                    // Adds whole cycles first, then the started one. For a cycle of {2, 4} and abs
                    // = 3: (3 - 1) / 2 = 1 whole cycle gives 6, and one more entry gives 8.
                    expected = (abs - 1) / n * perCycle;
                    for (int64_t i = 0; i <= (abs - 1) % n; ++i) expected += s.cycle[static_cast<size_t>(i)];
                }
                if (!ref) expected += s.offsetNonRef;
                pic.poc = static_cast<int>(expected + delta0);
            } else {
                // Type 2 has output order equal to decoding order: frame number 3 gives 6 for a
                // reference picture and 5 for a non-reference one.
                pic.poc = static_cast<int>(2 * (offset + frameNum) - (ref ? 0 : 1));
            }
            // Unlike the type 0 base, this is updated by non-reference pictures as well.
            m_prevOffset = offset;
            m_prevFrameNum = frameNum;
        }
        return pic;
    }

    void sps265(const Bytes& r) {
        if (r.size() < 3) return;
        // H.265 NAL headers are two bytes long.
        BitReader b(r.data() + 2, r.size() - 2);
        b.u(4);
        const int subLayers = static_cast<int>(b.u(3));
        b.u(1);
        b.skip(96);  // general profile, tier and level
        bool profile[8] = {}, level[8] = {};
        for (int i = 0; i < subLayers; ++i) {
            profile[i] = b.u(1);
            level[i] = b.u(1);
        }
        // When there are sub-layers, the flag pairs are padded to eight entries of two bits, and
        // the padding must be consumed to stay aligned.
        if (subLayers > 0)
            for (int i = subLayers; i < 8; ++i) b.u(2);
        for (int i = 0; i < subLayers; ++i) {
            if (profile[i]) b.skip(88);
            if (level[i]) b.skip(8);
        }
        const uint32_t id = b.ue();
        if (!b.ok() || id > 15) return;
        Sps s;
        if (b.ue() == 3) s.separateColour = b.u(1);
        b.ue();
        b.ue();
        // The conformance window has four offsets, present only when this flag is set.
        if (b.u(1)) {
            b.ue();
            b.ue();
            b.ue();
            b.ue();
        }
        b.ue();
        b.ue();
        s.log2MaxPocLsb = static_cast<int>(b.ue()) + 4;
        if (!b.ok() || s.log2MaxPocLsb > 16) return;
        s.valid = true;
        m_sps[id] = s;
    }
    void pps265(const Bytes& r) {
        if (r.size() < 3) return;
        BitReader b(r.data() + 2, r.size() - 2);
        const uint32_t id = b.ue();
        Pps q;
        q.sps = static_cast<int>(b.ue());
        q.dependentSlices = b.u(1);
        q.outputFlag = b.u(1);
        q.extraBits = static_cast<int>(b.u(3));
        if (!b.ok() || id > 63 || q.sps > 15) return;
        q.valid = true;
        m_pps[id] = q;
    }
    Picture slice265(const Bytes& r) {
        Picture pic;
        if (r.size() < 3) return pic;
        const int type = (r[0] >> 1) & 0x3F;
        const int tid = (r[1] & 7) - 1;
        BitReader b(r.data() + 2, r.size() - 2);
        b.u(1);  // first slice segment: only those come here
        // Types 16 to 23 carry one more flag before the PPS id.
        if (type >= 16 && type <= 23) b.u(1);
        const uint32_t ppsId = b.ue();
        if (!b.ok() || ppsId > 63 || !m_pps[ppsId].valid || !m_sps[m_pps[ppsId].sps].valid) return pic;
        const Pps& q = m_pps[ppsId];
        const Sps& s = m_sps[q.sps];
        for (int i = 0; i < q.extraBits; ++i) b.u(1);
        b.ue();
        if (q.outputFlag) b.u(1);
        if (s.separateColour) b.u(2);
        const bool idr = type == 19 || type == 20;
        // IDR slices have no order count bits, so reading some here would take them from the next
        // field.
        const int lsb = idr ? 0 : static_cast<int>(b.u(s.log2MaxPocLsb));
        if (!b.ok()) return pic;
        pic.known = true;
        const bool irap = type >= 16 && type <= 23;
        pic.restart = (type >= 16 && type <= 20) || m_first;  // IDR, BLA; a CRA only at the start
        int msb = 0;
        // A random access picture that restarts the sequence drops the high part but keeps its own
        // low bits: a BLA with lsb 5 gets count 5.
        if (!(irap && pic.restart)) {
            const int maxLsb = 1 << s.log2MaxPocLsb;
            msb = m_prevMsb;
            if (lsb < m_prevLsb && m_prevLsb - lsb >= maxLsb / 2) msb += maxLsb;
            else if (lsb > m_prevLsb && lsb - m_prevLsb > maxLsb / 2) msb -= maxLsb;
        }
        pic.poc = msb + lsb;
        const bool subLayerNonRef = type <= 14 && (type % 2) == 0;
        // The base moves only on pictures of the lowest temporal layer that are neither leading
        // pictures (6 to 9) nor sub-layer non-reference ones (even types up to 14). Those may be
        // dropped from a stream, so the count must not depend on them.
        if (tid == 0 && !(type >= 6 && type <= 9) && !subLayerNonRef) {
            m_prevMsb = msb;
            m_prevLsb = lsb;
        }
        return pic;
    }

    bool m_h265;
    bool m_first = true;
    // Both arrays are indexed by ids from the stream, so each parser checks the range first: up to
    // 31 and 255 for H.264, 15 and 63 for H.265.
    Sps m_sps[32];
    Pps m_pps[256];
    int m_prevMsb = 0, m_prevLsb = 0;
    int64_t m_prevOffset = 0;
    int m_prevFrameNum = 0;
    // The last count given out. An unreadable slice after count 8 gets 9.
    int m_lastPoc = 0;
};

} // namespace corvalent_demo
