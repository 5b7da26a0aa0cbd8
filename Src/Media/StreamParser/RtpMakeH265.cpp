// H.265 payload maker (RFC 7798): single NAL units, aggregation packets and
// fragmentation units back into Annex-B, every NAL unit behind 00 00 00 01.
// An IRAP frame that came without VPS, SPS and PPS gets the stored ones.
#include <cstring>

#include "CodecAnalyseInternal.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpMaker.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr unsigned char kStartCode[4] = {0, 0, 0, 1};
constexpr int kNalAp = 48;
constexpr int kNalFu = 49;
constexpr int kNoType = 255;
constexpr int kRbspCap = 512;
constexpr int kSliceBytes = 20;  // slice headers are read from this many bytes at most

struct Unit {
    const unsigned char* p = nullptr;
    int len = 0;
};

// Emulation-prevention bytes removed from [p, p + len) into out (at most cap
// bytes); the bytes written.
int unescape(const unsigned char* p, int len, unsigned char* out, int cap) {
    int n = 0, zeros = 0;
    for (int i = 0; i < len && n < cap; ++i) {
        // The zero count restarts after a dropped byte, so 00 00 03 00 00 03 01 becomes 00 00 00
        // 00 01.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out[n++] = p[i];
    }
    return n;
}

bool isVcl(int t) { return t <= 9 || (t >= 16 && t <= 21); }
bool isIrap(int t) { return t >= 16 && t <= 21; }

struct FrameScan {
    // 0 undecided, 1 I, 2 P, 3 B; the first slice that yields a kind fixes it for the frame.
    uint32_t kind = 0;
    int lastType = -1;
    // The first of each set, pointing into the caller's packets and so valid only while those are.
    Unit vps, sps, pps;
    H265SpsParams spsParams{};
    H265PpsInfo ppsInfo{};
};

void setHead(RtpPackNode* n, const unsigned char* h, int len) {
    std::memcpy(n->head, h, static_cast<size_t>(len));
    n->head_len = len;
}

// A parameter set seen whole: remembered, the SPS and PPS parsed. False when
// they do not parse.
bool remember(FrameScan& f, const unsigned char* u, int len, HdVideoInfo* hd) {
    // The type is the six bits below the top bit: 0x42 gives 33, an SPS. Callers pass at least 3
    // bytes, which keeps len - 2 below positive.
    const int t = u[0] >> 1 & 63;
    if (t == 32 && !f.vps.p) f.vps = {u, len};
    if (t != 33 && t != 34) return true;
    unsigned char rbsp[kRbspCap];
    const int n = unescape(u + 2, len - 2, rbsp, kRbspCap);
    const H265NalBuffer nb{rbsp, static_cast<uint32_t>(n)};
    if (t == 33) {
        if (!f.sps.p) f.sps = {u, len};
        if (h265_decode_nal_sps(&nb, &f.spsParams) != 0) return false;
        // The analyser gets the two NAL header bytes again, followed by the body that is already
        // unescaped.
        unsigned char whole[kRbspCap + 2] = {u[0], u[1]};
        std::memcpy(whole + 2, rbsp, static_cast<size_t>(n));
        unsigned int w = 0, h = 0;
        H265SpsInfo info{};
        if (corvalent_stmp_H265Analyse(whole, n + 2, &w, &h, &info, nullptr) == 0) {
            hd->width = static_cast<uint16_t>(w);
            hd->height = static_cast<uint16_t>(h);
            hd->framePic = 1;
        }
    } else {
        if (!f.pps.p) f.pps = {u, len};
        if (h265ReadPpsInfo(&nb, &f.ppsInfo) != 0) return false;
    }
    return true;
}

// Picture kind of a slice whose data (after the 2-byte header) is given.
void decide(FrameScan& f, int type, const unsigned char* data, int len, int discardIfLost) {
    if (f.kind || !isVcl(type)) return;
    if (isIrap(type)) {
        f.kind = 1;
        return;
    }
    // Without discardIfLost the slice header is not parsed, and a B picture is reported as P too.
    if (!discardIfLost) {
        f.kind = 2;
        return;
    }
    unsigned char rbsp[kSliceBytes];
    const int n = unescape(data, len < kSliceBytes ? len : kSliceBytes, rbsp, kSliceBytes);
    const H265NalBuffer nb{rbsp, static_cast<uint32_t>(n)};
    const int k = h265ReadSliceType(&nb, &f.ppsInfo, &f.spsParams, type);
    // An unreadable slice type leaves the kind open, so a later slice of the frame can still
    // decide it.
    if (k >= 1 && k <= 3) f.kind = static_cast<uint32_t>(k);
}

} // namespace

// Returns 1 for a frame with a known kind; without one, 3 when the last packet was a parameter
// set, 2 when it was SEI, else 0. -1 is unusable input, -2 a packet type not handled.
int rtpMakeH265(RtpPackNode* node, int count, HdVideoInfo* hd, int discardIfLost) {
    if (!node || !hd) return -1;
    FrameScan f;
    RtpPackNode* n = node;
    // The next node is fetched only while i is below count, so the walk never asks for one past
    // the frame's last packet.
    for (int i = 0; i < count && n; ++i, n = i < count ? peekPackNode(n) : n) {
        resetPackNode(n);
        if (!n->rtp || n->rtp_len <= 2) return -1;
        const unsigned char* p = n->rtp;
        const int len = n->rtp_len;
        int type = p[0] >> 1 & 63;
        if (type <= 40) {
            setHead(n, kStartCode, 4);
            n->payload = p;
            n->payload_len = len;
            if (!remember(f, p, len, hd)) return -1;
            decide(f, type, p + 2, len - 2, discardIfLost);
        } else if (type == kNalAp) {
            // Each unit behind a start code, as gather entries; the packet
            // itself decides no picture kind.
            const unsigned char* u = p + 2;
            const unsigned char* end = p + len;
            int units = 0;
            while (len >= 5 && end - u >= 2) {
                const int size = u[0] << 8 | u[1];
                u += 2;
                // A unit needs its 2-byte header and at least one more byte. A bad size ends the
                // walk, but the units already placed stay in the list.
                if (size < 3 || size > end - u) break;
                if (growPackIov(n, 2 * units + 2) != 0) {
                    corvalent_log(__FILE__, __LINE__, __func__, LOG_WARN, "alloc error:nal_count:%d\n", units);
                    break;
                }
                packIov(n, 2 * units) = {kStartCode, 4};
                packIov(n, 2 * units + 1) = {u, size};
                // Two entries per unit: the third unit takes entries 4 and 5 and raises the count
                // to 6.
                n->iov_count = 2 * ++units;
                if (!remember(f, u, size, hd)) return -1;
                u += size;
            }
            type = kNoType;
        } else if (type == kNalFu) {
            if (len > 5 && p[2] == 0x80 && p[3] == 0 && p[4] == 0 && p[5] == 1) {
                // A sender that put an Annex-B start code inside the fragment.
                setHead(n, kStartCode, 4);
                n->payload = p + 6;
                n->payload_len = len - 6;
                type = 0;
            } else {
                type = p[2] & 63;
                if (p[2] & 0x80) {
                    // Rebuilds the NAL header that fragmentation replaced: the type comes from the
                    // FU header, the other bits from the packet. Bytes 62 01 93 give type 19 and
                    // the header 26 01. Later fragments get no head, since they continue the same
                    // unit.
                    const unsigned char h[6] = {0, 0, 0, 1, static_cast<unsigned char>((p[0] & 0x81) | type << 1),
                                                p[1]};
                    setHead(n, h, 6);
                    decide(f, type, p + 3, len - 3, discardIfLost);
                }
                n->payload = p + 3;
                n->payload_len = len - 3;
            }
        } else if (type >= 50) {
            if (!(len >= 4 && std::memcmp(p, kStartCode, 4) == 0)) setHead(n, kStartCode, 4);
            n->payload = p;
            n->payload_len = len;
        } else {
            return -2;
        }
        f.lastType = type;
    }

    if (!f.kind) {
        hd->frameType = 0;
        switch (f.lastType) {
        case 32: case 33: case 34: return 3;
        case 39: case 40: return 2;
        default: return 0;
        }
    }
    if (f.kind == 1) {
        if (!f.vps.p || !f.sps.p || !f.pps.p) {
            if (hd->length > 0 && hd->length <= kHdVideoDataCap) {
                // The head points into hd->data rather than to a copy, so hd must stay unchanged
                // until the frame is written.
                node->ext_head = hd->data;
                node->ext_head_len = hd->length;
            }
        } else if (f.sps.len + f.pps.len + f.vps.len + 12 < kHdVideoDataCap) {
            int off = 0;
            for (const Unit* u : {&f.sps, &f.pps, &f.vps}) {
                std::memcpy(hd->data + off, kStartCode, 4);
                std::memcpy(hd->data + off + 4, u->p, static_cast<size_t>(u->len));
                off += 4 + u->len;
            }
            hd->length = off;
        }
    }
    hd->frameType = f.kind;
    return 1;
}

} // namespace Corvalent
} // namespace Norvi
