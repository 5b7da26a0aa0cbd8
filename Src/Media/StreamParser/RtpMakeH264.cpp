// H.264 payload maker (RFC 6184): single NAL units, STAP-A and FU-A back into
// Annex-B, every NAL unit behind 00 00 00 01. An IDR frame that came without
// SPS and PPS gets the stored ones in front of it.
#include <cstring>

#include "CodecAnalyseInternal.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"
#include "RtpMaker.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr unsigned char kStartCode[4] = {0, 0, 0, 1};
constexpr int kNalStapA = 24;
constexpr int kNalFuA = 28;

enum Kind : uint32_t { kNone = 0, kI = 1, kP = 2, kB = 3 };

// Slice type (after the NAL header) to picture kind.
uint32_t kindOfSlice(const unsigned char* p, int len) {
    if (len < 1) return kNone;
    const unsigned bits = static_cast<unsigned>(len > 20 ? 20 : len) * 8;
    switch (h264ReadSliceType(p, bits)) {
    case 2: case 4: case 7: case 9: return kI;
    case 0: case 3: case 5: case 8: return kP;
    case 1: case 6: return kB;
    default: return kNone;
    }
}

struct Unit {
    const unsigned char* p = nullptr;
    int len = 0;
};

// What the walk learns of the frame.
struct FrameScan {
    uint32_t kind = kNone;
    bool kindSet = false;
    int lastType = -1;
    Unit sps, pps;
    Unit firstSlice;  // for the field test: after its NAL header
};

void setHead(RtpPackNode* n, const unsigned char* h, int len) {
    std::memcpy(n->head, h, static_cast<size_t>(len));
    n->head_len = len;
}

void decide(FrameScan& f, uint32_t kind) {
    if (!f.kindSet && kind != kNone) {
        f.kind = kind;
        f.kindSet = true;
    }
}

// A unit that is SPS or PPS is remembered (the first of each).
void remember(FrameScan& f, const unsigned char* u, int len, int svc) {
    const int t = u[0] & 31;
    if ((t == 7 || (svc && t == 15)) && !f.sps.p) f.sps = {u, len};
    else if (t == 8 && !f.pps.p) f.pps = {u, len};
}

// Kind of a single NAL unit or a fragment's first bytes; sliceData starts
// after the (rebuilt) NAL header.
void decideUnit(FrameScan& f, int type, const unsigned char* sliceData, int sliceLen, int svc, int discardIfLost) {
    if (f.kindSet) return;
    if (type == 5) {
        decide(f, kI);
    } else if (type == 1) {
        decide(f, discardIfLost ? kindOfSlice(sliceData, sliceLen) : kP);
    } else if (svc && type == 20) {
        if (sliceLen >= 1 && (sliceData[0] & 0x80)) decide(f, (sliceData[0] & 0x40) ? kI : kP);
    }
    if ((type == 1 || type == 5) && !f.firstSlice.p) f.firstSlice = {sliceData, sliceLen};
}

// Annex-B data inside a payload: kind of its first slice, SPS and PPS.
void scanAnnexB(FrameScan& f, const unsigned char* p, int len, int svc, int discardIfLost) {
    const unsigned char* end = p + len;
    const unsigned char* s = findStartCode(p, end);
    while (s < end) {
        const unsigned char* u = s + 3;
        const unsigned char* next = findStartCode(u, end);
        const unsigned char* uEnd = next;
        while (uEnd > u && uEnd[-1] == 0) --uEnd;
        if (uEnd > u) {
            const int t = u[0] & 31;
            remember(f, u, static_cast<int>(uEnd - u), svc);
            if (t == 1 || t == 5) decideUnit(f, t, u + 1, static_cast<int>(uEnd - u - 1), svc, discardIfLost);
        }
        s = next;
    }
}

// STAP-A: every unit behind a start code as two gather entries. -1 on a
// failed growth (the walk ends), else the type it reports.
int putStapA(RtpPackNode* n, FrameScan& f, int svc, int discardIfLost) {
    const unsigned char* p = n->rtp + 1;
    const unsigned char* end = n->rtp + n->rtp_len;
    int units = 0;
    int type = -1, sliceType = -1;
    while (end - p >= 2) {
        const int size = p[0] << 8 | p[1];
        p += 2;
        if (size < 1 || size > end - p) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_WARN, "stap-a unit of %d bytes past the payload\n",
                          size);
            break;
        }
        if (growPackIov(n, 2 * units + 2) != 0) {
            corvalent_log(__FILE__, __LINE__, __func__, LOG_WARN, "alloc error:nal_count:%d\n", units);
            return -1;
        }
        packIov(n, 2 * units) = {kStartCode, 4};
        packIov(n, 2 * units + 1) = {p, size};
        ++units;
        n->iov_count = 2 * units;
        type = p[0] & 31;
        if (sliceType < 0 && (type == 1 || type == 5)) {
            sliceType = type;
            decideUnit(f, type, p + 1, size - 1, svc, discardIfLost);
        }
        remember(f, p, size, svc);
        p += size;
    }
    if (sliceType >= 0 && !f.kindSet) decide(f, kP);
    return sliceType >= 0 ? sliceType : type;
}

} // namespace

int rtpMakeH264(RtpPackNode* node, int count, HdVideoInfo* hd, int svc, int discardIfLost) {
    if (!node || !hd) return -1;
    FrameScan f;
    RtpPackNode* n = node;
    bool fragSps = false;
    for (int i = 0; i < count && n; ++i, n = i < count ? peekPackNode(n) : n) {
        resetPackNode(n);
        if (!n->rtp || n->rtp_len < 2) return -1;
        const unsigned char* p = n->rtp;
        const int len = n->rtp_len;
        int type = p[0] & 31;
        if (type == kNalFuA) {
            type = p[1] & 31;
            if (len > 5 && p[1] == 0x80 && p[2] == 0 && p[3] == 0 && p[4] == 1) {
                // A sender that put an Annex-B start code inside the fragment.
                setHead(n, kStartCode, 4);
                n->payload = p + 5;
                n->payload_len = len - 5;
                if (!f.kindSet) scanAnnexB(f, p + 2, len - 2, svc, discardIfLost);
            } else {
                if (p[1] & 0x80) {
                    unsigned char h[5] = {0, 0, 0, 1, static_cast<unsigned char>((p[0] & 0xE0) | type)};
                    setHead(n, h, 5);
                    if (type == 7 && !f.sps.p) fragSps = true;
                    decideUnit(f, type, p + 2, len - 2, svc, discardIfLost);
                }
                n->payload = p + 2;
                n->payload_len = len - 2;
            }
        } else if (type == 0 || type == 30) {
            if (!(len >= 4 && std::memcmp(p, kStartCode, 4) == 0)) setHead(n, kStartCode, 4);
            n->payload = p;
            n->payload_len = len;
            scanAnnexB(f, p, len, svc, discardIfLost);
        } else if (type >= 1 && type <= 23) {
            setHead(n, kStartCode, 4);
            n->payload = p;
            n->payload_len = len;
            remember(f, p, len, svc);
            decideUnit(f, type, p + 1, len - 1, svc, discardIfLost);
        } else if (type == kNalStapA) {
            type = putStapA(n, f, svc, discardIfLost);
            if (type < 0) type = 0;
        } else {
            return -2;  // STAP-B, MTAP, FU-B and reserved types
        }
        f.lastType = type;
    }

    if (!f.kindSet) {
        hd->frameType = kNone;
        switch (f.lastType) {
        case 6: return 2;
        case 7: case 8: return 3;
        case 9: return -1;
        default: return 0;
        }
    }

    if (f.kind == kI) {
        if (f.sps.p && f.pps.p && f.sps.len + f.pps.len + 8 < kHdVideoDataCap) {
            std::memcpy(hd->data, kStartCode, 4);
            std::memcpy(hd->data + 4, f.sps.p, static_cast<size_t>(f.sps.len));
            std::memcpy(hd->data + 4 + f.sps.len, kStartCode, 4);
            std::memcpy(hd->data + 8 + f.sps.len, f.pps.p, static_cast<size_t>(f.pps.len));
            hd->length = f.sps.len + f.pps.len + 8;
            hd->width = 0;  // analysed again below
        } else if (!f.sps.p && !fragSps && hd->length > 0 && hd->length <= kHdVideoDataCap) {
            node->ext_head = hd->data;
            node->ext_head_len = hd->length;
        }
    }
    hd->frameType = f.kind;

    if (f.kind == kI && hd->length > 4 && hd->width == 0) {
        unsigned int w = 0, h = 0, rate = 0, mbsOnly = 1;
        // The stored sets begin with the SPS behind its start code; the PPS
        // behind it does not disturb the analyser.
        const int bits = corvalent_stmp_H264Analyse(hd->data + 4, hd->length - 4, &w, &h, &rate, &mbsOnly);
        if (bits > 0 && w > 0 && h > 0) {
            hd->width = static_cast<uint16_t>(w);
            hd->height = static_cast<uint16_t>(h);
            hd->framePic = 1;
            if (!mbsOnly && f.firstSlice.p && f.firstSlice.len > 0) {
                const unsigned sliceBits = static_cast<unsigned>(f.firstSlice.len > 20 ? 20 : f.firstSlice.len) * 8;
                if (h264ReadFieldPicFlag(f.firstSlice.p, sliceBits, static_cast<unsigned>(bits)) == 1) {
                    hd->height = static_cast<uint16_t>(h * 2);
                    hd->framePic = 0;
                }
            }
        }
    }
    return 1;
}

} // namespace Corvalent
} // namespace Norvi
