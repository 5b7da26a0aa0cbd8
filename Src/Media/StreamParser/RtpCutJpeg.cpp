// JPEG cutter (RFC 2435): the marker segments in front of the scan give the
// main header, the restart marker header and the quantisation tables; the scan
// data is cut behind them. Pictures over 2040 pixels carry their SOF segment
// in a header extension (0xFFD8 in the first packet, 0xFFFF in the others).
#include <cstring>

#include "Corvalent/Util/PrintLog.h"
#include "RtpCutter.h"
#include "RtpMaker.h"

namespace Norvi {
namespace Corvalent {

namespace {

constexpr int kMaxSofComponents = 4;

// The Huffman tables of ITU-T T.81 Annex K.3, the only ones an RFC 2435
// receiver knows: it rebuilds them for every picture, so a picture coded with
// any other tables would decode to garbage. Code counts by length 1..16, then
// the values.
const unsigned char kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const unsigned char kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const unsigned char kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const unsigned char kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const unsigned char kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
    0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const unsigned char kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const unsigned char kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
    0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16,
    0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
    0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
    0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// What a Huffman table slot (class DC/AC, id 0..3) holds.
enum HuffKind : unsigned char { kHuffUnset = 0, kHuffLuma, kHuffChroma, kHuffOther };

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
    HuffKind huffman[2][4] = {};  // by class (0 DC, 1 AC) and id, as the DHT segments define them
};

#define JPEG_LOG(level, ...) corvalent_log(__FILE__, __LINE__, __func__, level, __VA_ARGS__)

// seg points at the segment's length field; segLen is that field's value.
int handle_SOF0(const unsigned char* seg, int segLen, JpegInfo& info) {
    if (segLen < 8) {
        JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, segLen, 0);
        return -1;
    }
    const unsigned int height = loadBe16(seg + 3);
    const unsigned int width = loadBe16(seg + 5);
    const int components = seg[7];
    info.haveSof0 = true;
    info.mainHeader[0] = 0;
    info.mainHeader[4] = 1;
    info.mainHeader[5] = 255;
    info.sofBytes = 0;
    if (height <= 2040 && width <= 2040) {
        // Whole 8-pixel blocks, rounded up: a receiver lays out the blocks
        // of a 1366-pixel row as 171, not 170.
        info.mainHeader[6] = static_cast<unsigned char>((width + 7) / 8);
        info.mainHeader[7] = static_cast<unsigned char>((height + 7) / 8);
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
        storeBe16(info.sof + 2, static_cast<unsigned int>(own));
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

bool sameTable(const unsigned char* bits, const unsigned char* values, const unsigned char* wantBits,
               const unsigned char* wantValues, int count) {
    return std::memcmp(bits, wantBits, 16) == 0 && std::memcmp(values, wantValues, static_cast<size_t>(count)) == 0;
}

int handle_DHT(const unsigned char* seg, int segLen, JpegInfo& info) {
    // Tables follow one another: Tc/Th, 16 code counts, then the values.
    int pos = 2;
    while (pos < segLen) {
        if (segLen - pos < 17) {
            JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, pos + 17, pos);
            return -1;
        }
        const int tc = seg[pos] >> 4;
        const int th = seg[pos] & 0x0F;
        const unsigned char* bits = seg + pos + 1;
        int count = 0;
        for (int i = 0; i < 16; ++i) count += bits[i];
        if (tc > 1 || th > 3 || count > 256 || segLen - pos - 17 < count) {
            JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, pos + 17 + count, pos);
            return -1;
        }
        const unsigned char* values = bits + 16;
        HuffKind kind = kHuffOther;
        if (tc == 0 && count == 12) {
            if (sameTable(bits, values, kDcLumaBits, kDcValues, 12)) kind = kHuffLuma;
            else if (sameTable(bits, values, kDcChromaBits, kDcValues, 12)) kind = kHuffChroma;
        } else if (tc == 1 && count == 162) {
            if (sameTable(bits, values, kAcLumaBits, kAcLumaValues, 162)) kind = kHuffLuma;
            else if (sameTable(bits, values, kAcChromaBits, kAcChromaValues, 162)) kind = kHuffChroma;
        }
        info.huffman[tc][th] = kind;
        pos += 17 + count;
    }
    return 0;
}

// The scan's components must use the standard tables in the roles the
// receiver gives them: the luma ones for the first, the chroma ones for the
// others. A slot no DHT defined holds the standard table of its id (0 luma, 1
// chroma), as in Motion-JPEG streams without tables.
int handle_SOS(const unsigned char* seg, int segLen, const JpegInfo& info) {
    if (segLen < 3 || segLen < 3 + 2 * seg[2]) {
        JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, segLen < 3 ? 3 : 3 + 2 * seg[2], 0);
        return -1;
    }
    const int components = seg[2];
    for (int c = 0; c < components; ++c) {
        const int ids[2] = {seg[4 + 2 * c] >> 4, seg[4 + 2 * c] & 0x0F};
        const HuffKind want = c == 0 ? kHuffLuma : kHuffChroma;
        for (int tc = 0; tc < 2; ++tc) {
            const int id = ids[tc] & 0x03;
            HuffKind kind = info.huffman[tc][id];
            if (kind == kHuffUnset) kind = id == 0 ? kHuffLuma : id == 1 ? kHuffChroma : kHuffOther;
            if (ids[tc] > 3 || kind != want) {
                JPEG_LOG(LOG_WARN,
                         "jpeg refused: component %d uses other than the standard %s %s Huffman table, which RTP "
                         "receivers (RFC 2435) decode with\n",
                         c + 1, c == 0 ? "luminance" : "chrominance", tc == 0 ? "DC" : "AC");
                return -1;
            }
        }
    }
    return 0;
}

int handle_DRI(const unsigned char* seg, int segLen, JpegInfo& info) {
    if (segLen < 4) {
        JPEG_LOG(LOG_ERR, "seg_len:%d, len:%d, offset:%d.\n", segLen, 4, 0);
        return -1;
    }
    info.restartInterval = loadBe16(seg + 2);
    storeBe16(info.restart, info.restartInterval);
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
        const int segLen = static_cast<int>(loadBe16(data + off));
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
        case 0xC4: r = handle_DHT(seg, segLen, info); break;
        case 0xDA: r = handle_SOS(seg, segLen, info); break;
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
    storeBe16(out + 2, static_cast<unsigned int>((sofLen + 5) / 4));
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
            storeBe16(h + hl + 2, static_cast<unsigned int>(qtLen));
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

// ---- receive side ----

namespace Norvi {
namespace Corvalent {

namespace {

constexpr int kJpegMainLen = 8;
constexpr int kJpegRestartLen = 4;
constexpr int kJpegQtHeadLen = 4;

// RFC 2435 Appendix A base tables (ITU-T T.81 Annex K.1), natural order.
const unsigned char kLumaBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const unsigned char kChromaBase[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                       24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Natural position of zig-zag entry k.
int zigzagAt(int k) {
    int i = 0;
    for (int s = 0; s < 15; ++s) {
        const int lo = s < 8 ? 0 : s - 7, hi = s < 8 ? s : 7;
        for (int j = 0; j <= hi - lo; ++j) {
            const int row = (s & 1) ? lo + j : hi - j;  // odd diagonals run down, even ones up
            if (i++ == k) return row * 8 + (s - row);
        }
    }
    return 0;
}

// Tables of quality q (1..99) in zig-zag order.
void jpegMakeTables(int q, unsigned char* luma, unsigned char* chroma) {
    q = q < 1 ? 1 : q > 99 ? 99 : q;
    const int factor = q < 50 ? 5000 / q : 200 - 2 * q;
    for (int k = 0; k < 64; ++k) {
        const int at = zigzagAt(k);
        int l = (kLumaBase[at] * factor + 50) / 100;
        int c = (kChromaBase[at] * factor + 50) / 100;
        luma[k] = static_cast<unsigned char>(l < 1 ? 1 : l > 255 ? 255 : l);
        chroma[k] = static_cast<unsigned char>(c < 1 ? 1 : c > 255 ? 255 : c);
    }
}

class HeaderOut {
public:
    HeaderOut(unsigned char* p, int cap) : m_p(p), m_cap(cap) {}
    void put(const unsigned char* b, int n) {
        if (m_failed || n > m_cap - m_len) {
            m_failed = true;
            return;
        }
        std::memcpy(m_p + m_len, b, static_cast<size_t>(n));
        m_len += n;
    }
    void byte(unsigned v) {
        const unsigned char b = static_cast<unsigned char>(v);
        put(&b, 1);
    }
    void be16(unsigned v) {
        byte(v >> 8);
        byte(v);
    }
    void huffman(unsigned tc, const unsigned char* bits, const unsigned char* values) {
        int n = 0;
        for (int i = 0; i < 16; ++i) n += bits[i];
        byte(0xFF);
        byte(0xC4);
        be16(static_cast<unsigned>(3 + 16 + n));
        byte(tc);
        put(bits, 16);
        put(values, n);
    }
    int length() const { return m_failed ? -1 : m_len; }

private:
    unsigned char* m_p;
    int m_cap;
    int m_len = 0;
    bool m_failed = false;
};

} // namespace

int rtpMakeJpeg(RtpPackNode* node, int count, HdVideoInfo* hd) {
    if (!node || !hd) return -1;
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i, n = i < count ? peekPackNode(n) : n) {
        const unsigned char* p = n->rtp;
        const int len = n->rtp ? n->rtp_len : 0;
        if (len < kJpegMainLen) return -1;
        const int type = p[4] & 63;
        if (type > 1) return -1;
        const bool restart = (p[4] & 0x40) != 0;
        int skip = kJpegMainLen + (restart ? kJpegRestartLen : 0);
        if (len <= skip) return -1;
        if (i > 0) {
            n->ext_head = nullptr;
            n->ext_head_len = 0;
            n->payload = p + skip;
            n->payload_len = len - skip;
            continue;
        }
        unsigned width = p[6] * 8u, height = p[7] * 8u;
        if (width == 0 && height == 0 && n->ext_head && n->ext_head_len >= 13 && n->ext_head[4] == 0xFF &&
            n->ext_head[5] == 0xC0) {
            height = loadBe16(n->ext_head + 9);
            width = loadBe16(n->ext_head + 11);
        }
        const int q = p[5];
        unsigned char tables[2][128];
        int tableLen[2] = {64, 64};
        int tableCount = 2;
        bool fromHeader = false;
        if (q >= 128) {
            if (len < skip + kJpegQtHeadLen) return -1;
            const unsigned char* qh = p + skip;
            const int qtLen = loadBe16(qh + 2);
            skip += kJpegQtHeadLen + qtLen;
            if (skip >= len) return -1;
            if (qh[0] == 0 && qtLen > 0) {
                // As many tables as the length holds, each 64 or 128 bytes by its precision bit.
                tableCount = 0;
                int off = 0;
                for (int k = 0; k < 2; ++k) {
                    const int size = (qh[1] >> k & 1) ? 128 : 64;
                    if (qtLen - off < size) break;
                    std::memcpy(tables[k], qh + kJpegQtHeadLen + off, static_cast<size_t>(size));
                    tableLen[k] = size;
                    off += size;
                    ++tableCount;
                }
                fromHeader = tableCount > 0;
                if (!fromHeader) return -1;
            }
        }
        if (!fromHeader) jpegMakeTables(q >= 100 ? 99 : q, tables[0], tables[1]);

        HeaderOut out(hd->data, kHdVideoDataCap);
        out.byte(0xFF);
        out.byte(0xD8);
        for (int k = 0; k < tableCount; ++k) {
            out.byte(0xFF);
            out.byte(0xDB);
            out.be16(static_cast<unsigned>(3 + tableLen[k]));
            out.byte(static_cast<unsigned>((tableLen[k] == 128 ? 0x10 : 0) | k));
            out.put(tables[k], tableLen[k]);
        }
        // A one-table stream codes every component with that table.
        const unsigned chromaTable = tableCount > 1 ? 1 : 0;
        const unsigned char sof[] = {0xFF, 0xC0, 0x00, 0x11, 0x08,
                                     static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                     static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                     3, 1, static_cast<unsigned char>(type == 0 ? 0x21 : 0x22), 0,
                                     2, 0x11, static_cast<unsigned char>(chromaTable),
                                     3, 0x11, static_cast<unsigned char>(chromaTable)};
        out.put(sof, sizeof sof);
        out.huffman(0x00, kDcLumaBits, kDcValues);
        out.huffman(0x10, kAcLumaBits, kAcLumaValues);
        out.huffman(0x01, kDcChromaBits, kDcValues);
        out.huffman(0x11, kAcChromaBits, kAcChromaValues);
        if (restart) {
            const unsigned char dri[] = {0xFF, 0xDD, 0x00, 0x04, p[8], p[9]};
            out.put(dri, sizeof dri);
        }
        const unsigned char sos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02,
                                     0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
        out.put(sos, sizeof sos);
        if (out.length() < 0) return -1;
        hd->length = out.length();
        hd->width = static_cast<uint16_t>(width);
        hd->height = static_cast<uint16_t>(height);
        n->ext_head = hd->data;
        n->ext_head_len = hd->length;
        n->payload = p + skip;
        n->payload_len = len - skip;
    }
    hd->frameType = 4;
    hd->framePic = 1;
    return 1;
}

} // namespace Corvalent
} // namespace Norvi
