// Payload cutters of the plain formats: equal runs (TS, PS, raw audio...),
// MPEG-4 video, AAC, MPEG audio, L16 and assist frames.
#include "RtpCutter.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr int kAuHeadLen = 4;   // RFC 3640: AU-headers-length and one 16-bit AU header
constexpr int kMpaHeadLen = 4;  // RFC 2250: MBZ and the fragment offset
} // namespace

// The head an assist frame's first packet carries in front of the frame.
constexpr int kAssistHeadLen = 8;

int emitPacket(RtpPackNode** node, const unsigned char* head, int headLen, const unsigned char* payload,
               int payloadLen) {
    RtpPackNode* n = *node;
    resetPackNode(n);
    if (headLen > 0) {
        std::memcpy(n->head, head, static_cast<size_t>(headLen));
        n->head_len = headLen;
    }
    n->payload = payload;
    n->payload_len = payloadLen;
    RtpPackNode* next = nextPackNode(n);
    if (!next) return -1;
    *node = next;
    return 0;
}

const unsigned char* findStartCode(const unsigned char* p, const unsigned char* end) {
    if (end - p < 3) return end;
    const unsigned char* last = end - 3;  // last position a start code may begin at
    // Only a zero byte can begin a start code: look at blocks for zero bytes
    // and check the positions found.
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (last - p >= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        uint32_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero))) |
                         (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero))) << 16);
        while (zeros) {
            const int i = __builtin_ctz(zeros);
            if (p[i + 1] == 0 && p[i + 2] == 1) return p + i;
            zeros &= zeros - 1;
        }
        p += 32;
    }
#endif
    while (p + 8 <= last) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) == 0) {
            p += 8;
            continue;
        }
        for (int i = 0; i < 8; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return p + i;
        p += 8;
    }
    for (; p <= last; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    return end;
}

int rtpCutEqual(RtpPackNode* node, const unsigned char* data, int len, int max) {
    if (!node || !data || len < 1 || max < 1) return -1;
    int count = 0;
    for (int off = 0; off < len; off += max) {
        const int run = len - off < max ? len - off : max;
        if (emitPacket(&node, nullptr, 0, data + off, run) != 0) return -1;
        ++count;
        if (len - off <= max) break;
    }
    return count;
}

int rtpCutMpeg4(RtpPackNode* node, const unsigned char* data, int len, int max) {
    if (!node || !data || len < 1 || max < 1) return -1;
    int vop = -1;
    for (int i = 0; i + 4 < len; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            vop = i;
            break;
        }
    }
    int count = 0;
    int start = 0;
    if (vop > 0) {
        // The configuration headers in front of the VOP travel on their own,
        // in runs of max like the VOP.
        for (int off = 0; off < vop; off += max) {
            if (emitPacket(&node, nullptr, 0, data + off, vop - off < max ? vop - off : max) != 0) return -1;
            ++count;
        }
        start = vop;
    }
    const int n = rtpCutEqual(node, data + start, len - start, max);
    return n < 0 ? -1 : count + n;
}

int rtpCutAac(RtpPackNode* node, const unsigned char* data, int len, int max) {
    if (!node || !data || len < 1 || max < 1) return -1;
    // ADTS: 12-bit sync, layer 0; the header is 7 bytes, 9 with the CRC.
    if (len < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "[RtpCutAac] no adts header, len:%d \n", len);
        return -1;
    }
    const int headLen = (data[1] & 0x01) ? 7 : 9;
    const int frameLen = ((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5);
    if (len <= headLen || frameLen != len) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[RtpCutAac] adts frame length:%d, header:%d, len:%d \n", frameLen, headLen, len);
        return -1;
    }
    // An RFC 3640 access unit is one raw data block, and a frame of several
    // cannot be split without the block positions: refuse it rather than send
    // blocks the receiver would rebuild under a one-block header.
    if (data[6] & 0x03) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[RtpCutAac] adts frame with %d raw data blocks, one per frame is sent\n", (data[6] & 0x03) + 1);
        return -1;
    }
    const unsigned char* au = data + headLen;
    const int auLen = len - headLen;  // below 8192: the ADTS length field has 13 bits
    unsigned char head[kAuHeadLen];
    head[0] = 0x00;
    head[1] = 0x10;  // AU-headers-length: one 16-bit AU header
    head[2] = static_cast<unsigned char>(auLen >> 5);
    head[3] = static_cast<unsigned char>((auLen & 0x1F) << 3);
    const int frag = max - kAuHeadLen;
    if (frag < 1) return -1;
    int count = 0;
    for (int off = 0; off < auLen; off += frag) {
        const int run = auLen - off < frag ? auLen - off : frag;
        if (emitPacket(&node, head, kAuHeadLen, au + off, run) != 0) return -1;
        ++count;
        if (auLen - off <= frag) break;
    }
    return count;
}

int rtpCutMpa(RtpPackNode* node, const unsigned char* data, int len, int max) {
    const int frag = max - kMpaHeadLen;
    if (!node || !data || len < 1 || frag < 1) return -1;
    // The fragment offset has 16 bits.
    if ((len - 1) / frag * static_cast<int64_t>(frag) > 0xFFFF) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "[RtpCutMpa] frame too long for offsets, len:%d \n",
                      len);
        return -1;
    }
    int count = 0;
    for (int off = 0; off < len; off += frag) {
        unsigned char head[kMpaHeadLen] = {0, 0, 0, 0};
        storeBe16(head + 2, static_cast<unsigned int>(off));
        const int run = len - off < frag ? len - off : frag;
        if (emitPacket(&node, head, kMpaHeadLen, data + off, run) != 0) return -1;
        ++count;
        if (len - off <= frag) break;
    }
    return count;
}

int rtpCutL16(RtpPackNode* node, unsigned char* data, int len, unsigned int frameType, int max) {
    if (!node || !data || len < 1 || (len & 1) || frameType != 'A') return -1;
    // Packets hold whole samples.
    const int run = max & ~1;
    if (run < 2) return -1;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (int i = 0; i + 1 < len; i += 2) {
        const unsigned char t = data[i];
        data[i] = data[i + 1];
        data[i + 1] = t;
    }
#endif
    return rtpCutEqual(node, data, len, run);
}

} // namespace Corvalent
} // namespace Norvi

using Norvi::Corvalent::RtpPackNode;

extern "C" int corvalent_stmp_RtpCutAssistFrame(RtpPackNode* list_head, const uint8_t* frame, int size,
                                                const uint8_t* ass_head, int max, int withHead) {
    using namespace Norvi::Corvalent;
    if (!list_head || !frame || !ass_head || size < 1 || max <= kAssistHeadLen) {
        corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR,
                      "[RtpCutAssistFrame] corvalent_stmp_RtpCutAssistFrame: list_head = %p, frame = %p, ass_head = "
                      "%p, size = %d. \n",
                      static_cast<void*>(list_head), static_cast<const void*>(frame),
                      static_cast<const void*>(ass_head), size);
        return -1;
    }
    // The logical payload is the 8-byte head followed by the frame.
    const int64_t total = static_cast<int64_t>(size) + kAssistHeadLen;
    const int count = static_cast<int>((total + max - 1) / max);
    RtpPackNode* n = list_head;
    for (int i = 0; i < count; ++i) {
        resetPackNode(n);
        if (i == 0) {
            if (withHead) {
                if (growPackIov(n, 1) != 0) {
                    corvalent_log(__FILE__, __LINE__, __func__, LOG_ERR, "alloc memory failed. \n");
                    return -1;
                }
                n->iov[0].base = ass_head;
                n->iov[0].len = kAssistHeadLen;
                if (n->iov_count < 1) n->iov_count = 1;
            }
            n->payload = frame;
            n->payload_len = size < max - kAssistHeadLen ? size : max - kAssistHeadLen;
        } else {
            const int64_t off = static_cast<int64_t>(i) * max - kAssistHeadLen;
            n->payload = frame + off;
            n->payload_len = static_cast<int>(size - off < max ? size - off : max);
        }
        RtpPackNode* next = nextPackNode(n);
        if (!next) return -1;
        n = next;
    }
    return count;
}
