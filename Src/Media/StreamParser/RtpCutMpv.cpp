// MPEG-1/2 video cutter (RFC 2250 section 3): every packet carries the MPEG
// video-specific header, and packets are aligned as the RFC asks: the headers
// in front of the first slice open the first packet, each further packet
// begins with a slice, and only a slice longer than a packet is split.
#include <cstring>

#include "RtpCutter.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr int kMpvHeadLen = 4;  // RFC 2250 MPEG video-specific header

struct PictureInfo {
    unsigned int tr = 0;
    unsigned int type = 0;  // picture_coding_type: 1 I, 2 P, 3 B
    unsigned int fbv = 0, bfc = 0, ffv = 0, ffc = 0;
};

// Bits of the picture header after its start code; false when it is cut short.
bool readPictureHeader(const unsigned char* p, const unsigned char* end, PictureInfo& pic) {
    if (end - p < 4) return false;
    const uint64_t bits = (static_cast<uint64_t>(p[0]) << 32) | (static_cast<uint64_t>(p[1]) << 24) |
                          (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 8) |
                          (end - p >= 5 ? p[4] : 0);
    auto field = [&](int from, int width) { return static_cast<unsigned int>((bits >> (40 - from - width)) & ((1u << width) - 1)); };
    pic.tr = field(0, 10);
    pic.type = field(10, 3);
    // vbv_delay takes bits 13..28; the vector fields follow for P and B pictures.
    if (pic.type == 2 || pic.type == 3) {
        if (end - p < 5) return false;
        pic.ffv = field(29, 1);
        pic.ffc = field(30, 3);
    }
    if (pic.type == 3) {
        pic.fbv = field(33, 1);
        pic.bfc = field(34, 3);
    }
    return true;
}

bool isSliceCode(unsigned char code) { return code >= 0x01 && code <= 0xAF; }

} // namespace

int rtpCutMpv(RtpPackNode* node, const unsigned char* data, int len, int max) {
    const int room = max - kMpvHeadLen;
    if (!node || !data || len < 1 || room < 1) return -1;
    const unsigned char* end = data + len;

    // Picture fields and the slice boundaries.
    PictureInfo pic;
    bool havePicture = false;
    int firstSlice = -1;
    int sequenceHeader = -1;
    for (const unsigned char* p = findStartCode(data, end); p < end; p = findStartCode(p + 3, end)) {
        if (end - p < 4) break;
        const unsigned char code = p[3];
        if (code == 0x00 && !havePicture) havePicture = readPictureHeader(p + 4, end, pic);
        if (code == 0xB3 && sequenceHeader < 0) sequenceHeader = static_cast<int>(p - data);
        if (isSliceCode(code)) {
            firstSlice = static_cast<int>(p - data);
            break;
        }
    }

    unsigned char head[kMpvHeadLen];
    head[0] = static_cast<unsigned char>((pic.tr >> 8) & 0x03);  // MBZ 0, T 0 (no MPEG-2 extension header)
    head[1] = static_cast<unsigned char>(pic.tr);
    const unsigned char picType = static_cast<unsigned char>(pic.type & 0x07);
    head[3] = static_cast<unsigned char>((pic.fbv << 7) | ((pic.bfc & 7) << 4) | (pic.ffv << 3) | (pic.ffc & 7));

    int count = 0;
    auto emit = [&](int from, int to, bool begin, bool endOfSlice) -> int {
        const bool seq = sequenceHeader >= from && sequenceHeader < to;
        head[2] = static_cast<unsigned char>((seq ? 0x20 : 0) | (begin ? 0x10 : 0) | (endOfSlice ? 0x08 : 0) | picType);
        if (emitPacket(&node, head, kMpvHeadLen, data + from, to - from) != 0) return -1;
        ++count;
        return 0;
    };
    // A run longer than a packet goes out in pieces; only the first can begin a slice.
    auto emitSplit = [&](int from, int to, bool begin, bool endOfSlice) -> int {
        for (int off = from; off < to; off += room) {
            const bool last = to - off <= room;
            if (emit(off, last ? to : off + room, begin && off == from, endOfSlice && last) != 0) return -1;
            if (last) break;
        }
        return 0;
    };

    if (firstSlice < 0) {
        // No slice to align to: plain pieces.
        return emitSplit(0, len, false, false) != 0 ? -1 : count;
    }

    // Units: the headers up to the first slice, then each slice up to the next
    // slice start (headers between slices stay with the slice before them).
    // A packet of whole units begins and ends with a slice exactly when it
    // holds one: the header unit can only come first.
    auto flush = [&](int from, int to) { return emit(from, to, to > firstSlice, to > firstSlice); };
    int packetStart = 0;
    int packetEnd = 0;
    int unitStart = 0;
    int unitEnd = firstSlice;
    bool unitIsSlice = false;
    const unsigned char* slice = data + firstSlice;
    while (unitStart < len) {
        if (unitEnd > unitStart) {
            if (unitEnd - packetStart <= room) {
                packetEnd = unitEnd;
            } else if (packetEnd > packetStart) {
                if (flush(packetStart, packetEnd) != 0) return -1;
                packetStart = packetEnd;
                continue;  // the same unit opens the next packet
            } else {
                if (emitSplit(unitStart, unitEnd, unitIsSlice, unitIsSlice) != 0) return -1;
                packetStart = packetEnd = unitEnd;
            }
        }
        // The next unit runs from here to the next slice start code.
        unitStart = unitEnd;
        unitIsSlice = true;
        const unsigned char* p = end - slice > 3 ? findStartCode(slice + 3, end) : end;
        while (p < end && !(end - p >= 4 && isSliceCode(p[3]))) p = end - p > 3 ? findStartCode(p + 3, end) : end;
        slice = p;
        unitEnd = static_cast<int>(p - data);
    }
    if (packetEnd > packetStart && flush(packetStart, packetEnd) != 0) return -1;
    return count;
}

} // namespace Corvalent
} // namespace Norvi
