// JPEG cutter (RFC 2435): the marker segments in front of the scan give the
// main header, the restart marker header and the quantisation tables; the scan
// data is cut behind them. Pictures over 2040 pixels carry their SOF segment
// in a header extension (0xFFD8 in the first packet, 0xFFFF in the others).
#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr int kMaxSofComponents = 4;

struct JpegInfo {
    unsigned char mainHeader[8] = {0, 0, 0, 1, 1, 255, 0, 0};
    bool haveSof0 = false;
    // The SOF segment as the extension carries it: marker, length, fields, components.
    unsigned char sof[2 + 8 + 3 * kMaxSofComponents] = {};
    int sofBytes = 0;  // 0: no SOF extension
    // DQT tables by their Tq id, and the ids the first two components use.
    const unsigned char* table[4] = {nullptr, nullptr, nullptr, nullptr};
    int tableLen[4] = {0, 0, 0, 0};
    int componentTable[2] = {-1, -1};
    unsigned char restart[4] = {0, 0, 0, 0};
    unsigned int restartInterval = 0;
    int scanOffset = -1;  // -1: no SOS, nothing to send
};

#define JPEG_LOG(level, ...) corvalent_log(__FILE__, __LINE__, __func__, level, __VA_ARGS__)

// seg points at the segment's length field; segLen is that field's value.
int handle_SOF0(const unsigned char* seg, int segLen, JpegInfo& info) {
    if (segLen < 8) {
        JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, segLen, 0);
        return -1;
    }
    const unsigned int height = rtpGetBe16(seg + 3);
    const unsigned int width = rtpGetBe16(seg + 5);
    const int components = seg[7];
    info.haveSof0 = true;
    info.mainHeader[0] = 0;
    info.mainHeader[4] = 1;
    info.mainHeader[5] = 255;
    info.sofBytes = 0;
    if (height <= 2040 && width <= 2040) {
        info.mainHeader[6] = static_cast<unsigned char>(width / 8);
        info.mainHeader[7] = static_cast<unsigned char>(height / 8);
    } else {
        info.mainHeader[6] = 0;
        info.mainHeader[7] = 0;
        if (components > kMaxSofComponents) {
            JPEG_LOG(LOG_WARN, "[%d]length is too large\n", components);
            JPEG_LOG(LOG_ERR, "sof->component: %d is too large \n", components);
            return -1;
        }
        const int own = 8 + 3 * components;  // the segment's fields without any extra bytes
        if (segLen < own) {
            JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, own, 0);
            return -1;
        }
        info.sof[0] = 0xFF;
        info.sof[1] = 0xC0;
        std::memcpy(info.sof + 2, seg, static_cast<size_t>(own));
        rtpPutBe16(info.sof + 2, static_cast<unsigned int>(own));
        info.sofBytes = 2 + own;
    }
    // RFC 2435 types 0 and 1: table 0 is the luma one, table 1 the chroma one.
    for (int c = 0; c < 2; ++c)
        info.componentTable[c] = c < components && 10 + 3 * c < segLen ? seg[10 + 3 * c] & 0x03 : -1;
    // RFC 2435 knows two layouts only, both with 1x1 chroma: type 0 (Y 2x1)
    // and type 1 (Y 2x2). Any other would be decoded as one of them, wrongly.
    const unsigned char sampling = segLen >= 10 ? seg[9] : 0;
    const bool chroma11 = components == 3 && segLen >= 17 && seg[12] == 0x11 && seg[15] == 0x11;
    if (sampling == 0x21 && chroma11) {
        info.mainHeader[4] = 0;
    } else if (sampling == 0x22 && chroma11) {
        info.mainHeader[4] = 1;
    } else {
        JPEG_LOG(LOG_WARN, "invalid sampling factor:0x%x \n", sampling);
        return -1;
    }
    return 0;
}

int handle_DQT(const unsigned char* seg, int segLen, JpegInfo& info) {
    // Tables follow one another: Pq/Tq, then 64 bytes (8-bit) or 128 (16-bit).
    int pos = 2;
    while (pos < segLen) {
        const int pq = seg[pos] >> 4;
        const int tq = seg[pos] & 0x0F;
        const int size = pq ? 128 : 64;
        if (pos + 1 + size > segLen) {
            JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, pos + 1 + size, pos);
            return -1;
        }
        if (tq > 3) {
            JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, tq, pos);
            return -1;
        }
        info.table[tq] = seg + pos + 1;
        info.tableLen[tq] = size;
        pos += 1 + size;
    }
    return 0;
}

int handle_DRI(const unsigned char* seg, int segLen, JpegInfo& info) {
    if (segLen < 4) {
        JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, 4, 0);
        return -1;
    }
    info.restartInterval = rtpGetBe16(seg + 2);
    rtpPutBe16(info.restart, info.restartInterval);
    info.restart[2] = 0xFF;  // F = 1, L = 1, restart count 0x3FFF
    info.restart[3] = 0xFF;
    return 0;
}

int parse_jpeg(const unsigned char* data, int len, JpegInfo& info) {
    int off = 0;
    while (off < len) {
        if (data[off] != 0xFF) {
            JPEG_LOG(LOG_ERR, "jpeg[%d] != 0xFF.\n", off);
            return -1;
        }
        while (off < len && data[off] == 0xFF) ++off;
        if (off >= len - 1) {
            JPEG_LOG(LOG_ERR, "jpeg[%d] too big.\n", off);
            return -1;
        }
        const unsigned char marker = data[off++];
        if (marker == 0xD8) continue;  // SOI has no length
        if (len - off < 2) {
            JPEG_LOG(LOG_ERR, "jpeg[%d] too big.\n", off);
            return -1;
        }
        const int segLen = static_cast<int>(rtpGetBe16(data + off));
        if (segLen < 2 || segLen > len - off) {
            JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, len, off);
            return -1;
        }
        const unsigned char* seg = data + off;
        int r = 0;
        switch (marker) {
        case 0xC0: r = handle_SOF0(seg, segLen, info); break;
        case 0xDB: r = handle_DQT(seg, segLen, info); break;
        case 0xDD: r = handle_DRI(seg, segLen, info); break;
        default: break;
        }
        if (r != 0) return -1;
        off += segLen;
        if (marker == 0xDA) {
            info.scanOffset = off;
            return 0;
        }
    }
    return 0;
}

// The SOF extension: profile FFFF, length in words, the SOF segment padded with 0xFF.
int init_sobuf(const JpegInfo& info, unsigned char* out, int cap) {
    const int padded = (info.sofBytes + 3) & ~3;
    const int total = 4 + padded;
    if (total >= cap) {
        JPEG_LOG(LOG_WARN, "sof len too big[%d]\n", total);
        return -1;
    }
    const int sofLen = info.sofBytes - 2;  // the segment's own length field
    out[0] = 0xFF;
    out[1] = 0xFF;
    rtpPutBe16(out + 2, static_cast<unsigned int>((sofLen + 5) / 4));
    std::memcpy(out + 4, info.sof, static_cast<size_t>(info.sofBytes));
    std::memset(out + 4 + info.sofBytes, 0xFF, static_cast<size_t>(padded - info.sofBytes));
    return total;
}

} // namespace

} // namespace Corvalent
} // namespace Norvi

using Norvi::Corvalent::RtpPackNode;

extern "C" int corvalent_stmp_RtpCutJpeg(RtpPackNode* list_head, const uint8_t* frame, int size, int max) {
    using namespace Norvi::Corvalent;
    if (!list_head || !frame || size < 1) {
        JPEG_LOG(LOG_ERR, "INVALID PARAMETER, list_head: %p, frame: %p, size: %d\n", static_cast<void*>(list_head),
                 static_cast<const void*>(frame), size);
        return -1;
    }
    JpegInfo info;
    if (parse_jpeg(frame, size, info) != 0) {
        JPEG_LOG(LOG_WARN, "parse jpeg failed, error stream format\n");
        return -1;
    }
    if (info.scanOffset < 0 || info.scanOffset >= size) return 0;
    if (!info.haveSof0) {
        // Without a baseline SOF the main header would announce no picture at all.
        JPEG_LOG(LOG_WARN, "parse jpeg failed, error stream format\n");
        return -1;
    }
    if (info.restartInterval) info.mainHeader[4] |= 0x40;

    // The SOF extension is the same in every packet but the first's profile
    // byte: the list keeps both variants once for the frame.
    int soLen = 0;
    const unsigned char* soFirst = nullptr;
    const unsigned char* soOthers = nullptr;
    if (info.sofBytes) {
        if (!list_head->list) return -1;
        unsigned char* first = list_head->list->jpegExt(true);
        unsigned char* others = list_head->list->jpegExt(false);
        soLen = init_sobuf(info, others, RtpPackList::kJpegExtCap);
        if (soLen < 0) return -1;
        std::memcpy(first, others, static_cast<size_t>(soLen));
        first[1] = 0xD8;
        soFirst = first;
        soOthers = others;
    }
    // Table 0 is the one the first component uses, table 1 the second's (the
    // same table twice when all components share one). Only tables present
    // are carried, and the header announces exactly those.
    const unsigned char* carry[2] = {nullptr, nullptr};
    int carryLen[2] = {0, 0};
    int tables = 0;
    int qtLen = 0;
    unsigned char precision = 0;
    for (int c = 0; c < 2; ++c) {
        const int id = info.componentTable[c];
        if (id < 0 || !info.table[id]) break;
        carry[tables] = info.table[id];
        carryLen[tables] = info.tableLen[id];
        if (carryLen[tables] == 128) precision |= static_cast<unsigned char>(1 << tables);
        qtLen += carryLen[tables];
        ++tables;
    }

    const unsigned char* scan = frame + info.scanOffset;
    const int scanLen = size - info.scanOffset;
    RtpPackNode* n = list_head;
    int count = 0;
    int offset = 0;
    while (offset < scanLen) {
        if (offset > 0xFFFFFF) {
            JPEG_LOG(LOG_ERR, "INVALID PARAMETER, list_head: %p, frame: %p, size: %d\n",
                     static_cast<void*>(list_head), static_cast<const void*>(frame), size);
            return -1;
        }
        const bool first = offset == 0;
        resetPackNode(n);
        // Everything this cutter adds to the packet counts against max.
        int budget = 0;
        if (soLen) {
            n->ext_head = first ? soFirst : soOthers;
            n->ext_head_len = soLen;
            budget += soLen;
        }
        unsigned char* h = n->head;
        std::memcpy(h, info.mainHeader, 8);
        h[1] = static_cast<unsigned char>(offset >> 16);
        h[2] = static_cast<unsigned char>(offset >> 8);
        h[3] = static_cast<unsigned char>(offset);
        int hl = 8;
        if (info.restartInterval) {
            std::memcpy(h + hl, info.restart, 4);
            hl += 4;
        }
        if (first) {
            h[hl] = 0;  // MBZ
            h[hl + 1] = precision;
            rtpPutBe16(h + hl + 2, static_cast<unsigned int>(qtLen));
            hl += 4;
            if (tables) {
                if (growPackIov(n, tables) != 0) return -1;
                for (int k = 0; k < tables; ++k) {
                    n->iov[k].base = carry[k];
                    n->iov[k].len = carryLen[k];
                    budget += carryLen[k];
                }
                if (n->iov_count < tables) n->iov_count = tables;
            }
        }
        n->head_len = hl;
        const int room = max - budget - hl;
        if (room < 1) {
            JPEG_LOG(LOG_ERR, "INVALID PARAMETER, list_head: %p, frame: %p, size: %d\n",
                     static_cast<void*>(list_head), static_cast<const void*>(frame), size);
            return -1;
        }
        const int run = scanLen - offset < room ? scanLen - offset : room;
        n->payload = scan + offset;
        n->payload_len = run;
        ++count;
        offset += run;
        RtpPackNode* next = nextPackNode(n);
        if (!next) return -1;
        n = next;
    }
    return count;
}
