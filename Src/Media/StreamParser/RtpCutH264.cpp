// H.264 (RFC 6184) and H.265 (RFC 7798) cutters: single NAL unit packets and
// fragmentation units.
//
// Every NAL unit of the frame is found, slices included: a NAL unit that
// carried the start code of the next one would be invalid on the wire. The
// scan skips eight bytes at a time where no zero byte is, so walking the slice
// data costs little beside writing it.
#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr int kFuAHeadLen = 2;  // RFC 6184 FU indicator and FU header
constexpr int kFuHeadLen = 3;   // RFC 7798 payload header and FU header

// Calls emit(nal, len) for each NAL unit in Annex-B data, start code and
// trailing zero bytes (a four-byte start code's first zero, trailing_zero_8bits)
// left out. Bytes before the first start code are not part of any. Stops at the
// first negative result of emit and returns it; else the sum.
template <class Emit>
int forEachNal(const unsigned char* data, int len, Emit emit) {
    const unsigned char* end = data + len;
    const unsigned char* p = findStartCode(data, end);
    int total = 0;
    while (p < end) {
        const unsigned char* nal = p + 3;
        const unsigned char* next = findStartCode(nal, end);
        const unsigned char* nalEnd = next;
        while (nalEnd > nal && nalEnd[-1] == 0) --nalEnd;
        if (nalEnd > nal) {
            const int r = emit(nal, static_cast<int>(nalEnd - nal));
            if (r < 0) return r;
            total += r;
        }
        p = next;
    }
    return total;
}

} // namespace

int cut_slice_fua(RtpPackNode* node, const unsigned char* nal, int len, RtpPackNode** outNode, int max) {
    const int frag = max - kFuAHeadLen;
    if (!node || !nal || !outNode || len - 1 < 1 || frag <= 0) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[Corvalent] cut_slice_fua: list_head = %p, slice = %p, len = %d, out_node = %p, maxFuaLen = "
                      "%d\n",
                      static_cast<void*>(node), static_cast<const void*>(nal), len, static_cast<void*>(outNode), max);
        return 0;
    }
    const unsigned char h = nal[0];
    const unsigned char* rest = nal + 1;
    const int restLen = len - 1;
    unsigned char head[kFuAHeadLen];
    head[0] = static_cast<unsigned char>((h & 0xE0) | 28);
    int count = 0;
    for (int off = 0; off < restLen; off += frag) {
        const bool last = restLen - off <= frag;
        head[1] = static_cast<unsigned char>((h & 0x1F) | (off == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        if (emitPacket(&node, head, kFuAHeadLen, rest + off, last ? restLen - off : frag) != 0) {
            *outNode = node;
            return -1;
        }
        ++count;
        if (last) break;
    }
    *outNode = node;
    return count;
}

int rtpCutH264(RtpPackNode* node, const unsigned char* data, int len, unsigned int /*frameType*/, int /*nal20*/,
               int max) {
    if (!node || !data || len < 1) return -1;
    if (len < 4) return 0;
    return forEachNal(data, len, [&](const unsigned char* nal, int n) -> int {
        if (n <= max) return emitPacket(&node, nullptr, 0, nal, n) == 0 ? 1 : -1;
        RtpPackNode* out = nullptr;
        const int k = cut_slice_fua(node, nal, n, &out, max);
        if (k <= 0) return -1;
        node = out;
        return k;
    });
}

int h265_cut_slice_fu(RtpPackNode* node, const unsigned char* nal, int len, RtpPackNode** outNode, int max) {
    const int frag = max - kFuHeadLen;
    if (!node || !nal || !outNode || len < 3 || frag <= 0) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[RtpCutH265] h265_cut_slice_fu: list_head = %p, slice = %p, out_node = %p, len = %d, "
                      "maxFuaLen = %d\n",
                      static_cast<void*>(node), static_cast<const void*>(nal), static_cast<void*>(outNode), len, max);
        return 0;
    }
    const unsigned char h0 = nal[0];
    const unsigned char h1 = nal[1];
    const unsigned char* rest = nal + 2;
    const int restLen = len - 2;
    unsigned char head[kFuHeadLen];
    head[0] = static_cast<unsigned char>((h0 & 0x81) | (49 << 1));  // type 49, F and the layer id's high bit kept
    head[1] = h1;
    int count = 0;
    for (int off = 0; off < restLen; off += frag) {
        const bool last = restLen - off <= frag;
        head[2] = static_cast<unsigned char>(((h0 >> 1) & 0x3F) | (off == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        if (emitPacket(&node, head, kFuHeadLen, rest + off, last ? restLen - off : frag) != 0) {
            *outNode = node;
            return -1;
        }
        ++count;
        if (last) break;
    }
    *outNode = node;
    return count;
}

int cut_slice(RtpPackNode* node, const unsigned char* nal, int len, RtpPackNode** outNode, int max) {
    if (!node || !nal || !outNode || len < 1) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[RtpCutH265] cut_slice: list_head = %p, slice = %p, len = %d, out_node = %p\n",
                      static_cast<void*>(node), static_cast<const void*>(nal), len, static_cast<void*>(outNode));
        return 0;
    }
    if (len <= max) {
        const int r = emitPacket(&node, nullptr, 0, nal, len);
        *outNode = node;
        return r == 0 ? 1 : -1;
    }
    return h265_cut_slice_fu(node, nal, len, outNode, max);
}

} // namespace Corvalent
} // namespace Norvi

using Norvi::Corvalent::RtpPackNode;

extern "C" int corvalent_stmp_RtpCutH265(RtpPackNode* list_head, const uint8_t* frame, int size, int max) {
    using namespace Norvi::Corvalent;
    if (!list_head || !frame || size <= 3) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[RtpCutH265] corvalent_stmp_RtpCutH265: list_head = %p, frame = %p, size = %d\n",
                      static_cast<void*>(list_head), static_cast<const void*>(frame), size);
        return -1;
    }
    RtpPackNode* node = list_head;
    return forEachNal(frame, size, [&](const unsigned char* nal, int n) -> int {
        RtpPackNode* out = nullptr;
        const int k = cut_slice(node, nal, n, &out, max);
        if (k <= 0) return -1;
        node = out;
        return k;
    });
}
