// Payload makers of the plain formats: AAC, MPEG audio, assist frames and
// plain copies.
#include <cstring>

#include "CodecAnalyseInternal.h"
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Corvalent/Util/PrintLog.h"
#include "RtpMaker.h"

namespace Norvi {
namespace Corvalent {

namespace {
constexpr int kAacAuHeaderBits = 16;  // AAC-hbr: 13-bit size, 3-bit index
constexpr int kMpaHeadLen = 4;  // MBZ and the fragment offset
constexpr int kAssistHeadLen = 8;
constexpr int kAdtsLen = 7;

// ISO/IEC 14496-3 sampling-frequency index -> rate and private sample-rate code.
struct AacRate {
    uint32_t rate;
    uint8_t code;
};
constexpr AacRate kAacRates[13] = {{96000, 10}, {88200, 2}, {64000, 13}, {48000, 9}, {44100, 8},
                                   {32000, 7},  {24000, 2}, {22050, 6},  {16000, 4}, {12000, 2},
                                   {11025, 3},  {8000, 2},  {7350, 2}};

constexpr uint32_t kRateCodes[] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000,
                                   128000, 192000, 64000};

// [sampling-rate field][version field: 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1]
constexpr uint32_t kMpaRates[4][4] = {
    {11025, 0, 22050, 44100}, {12000, 0, 24000, 48000}, {8000, 0, 16000, 32000}, {0, 0, 0, 0}};

bool isAdtsSync(const unsigned char* p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

// The payload run from skip bytes on; a payload not longer than skip gives none.
void runFrom(RtpPackNode* n, int skip) {
    if (n->rtp && n->rtp_len > skip) {
        n->payload = n->rtp + skip;
        n->payload_len = n->rtp_len - skip;
    } else {
        n->payload = nullptr;
        n->payload_len = 0;
    }
}
} // namespace

int rtpSampleRateCode(uint32_t rate) {
    for (size_t i = 0; i < sizeof kRateCodes / sizeof kRateCodes[0]; ++i)
        if (kRateCodes[i] == rate) return static_cast<int>(i);
    return -1;
}

namespace {
// AU-headers section of an AAC-hbr payload: a 16-bit length in bits, then
// 16-bit headers (13-bit AU size, 3-bit AU index or index delta), then the
// AUs in the order of their headers.
struct AuSection {
    int headers = 0;  // 0: no section that fits the payload
    int dataOff = 0;  // where the first AU starts
};

AuSection readAuSection(const unsigned char* p, int len) {
    AuSection s;
    if (!p || len < 2) return s;
    const int bits = p[0] << 8 | p[1];
    if (bits == 0 || bits % kAacAuHeaderBits) return s;
    const int headers = bits / kAacAuHeaderBits;
    const int off = 2 + headers * 2;
    if (off > len) return s;
    s.headers = headers;
    s.dataOff = off;
    return s;
}

int auSize(const unsigned char* p, int i) { return p[2 + 2 * i] << 5 | p[3 + 2 * i] >> 3; }
int auIndexField(const unsigned char* p, int i) { return p[3 + 2 * i] & 7; }

// Where one access unit of a packet lies.
struct AuPlace {
    int off = 0;          // start in the packet's payload
    int len = 0;          // bytes of it in this packet
    int size = 0;         // its announced size (a fragment's is the whole AU's)
    uint32_t index = 0;   // AUs after the packet's first, in decode time
    bool adtsRaw = false; // the payload is ADTS, no AU headers
    bool alone = false;   // the packet's only AU: the packets after it may continue it
};

// Access units of the first packet that can be made: every AU of a section
// of several must lie whole in the packet (fragments travel alone); a single
// AU may be the first fragment of a longer one.
int auPlaces(const RtpPackNode* node, int want, AuPlace* place) {
    const unsigned char* p = node ? node->rtp : nullptr;
    const int len = p ? node->rtp_len : 0;
    const AuSection s = readAuSection(p, len);
    if (s.headers == 0) {
        if (len > 2 && isAdtsSync(p)) {
            if (place) {
                *place = AuPlace{};
                place->len = len;
                place->size = len;
                place->adtsRaw = true;
                place->alone = true;
            }
            return 1;
        }
        return 0;
    }
    if (s.headers == 1) {
        if (place) {
            // Bytes past the AU's size are not the AU's; an AU longer than
            // the packet goes on in the packets after it.
            const int size = auSize(p, 0);
            *place = AuPlace{};
            place->off = s.dataOff;
            place->len = size < len - s.dataOff ? size : len - s.dataOff;
            place->size = size;
            place->alone = true;
        }
        return 1;
    }
    // Each AU walks the headers before it: a bound keeps a packet of
    // thousands of tiny AUs from costing their square.
    const int headers = s.headers < kAacMaxAusPerPacket ? s.headers : kAacMaxAusPerPacket;
    if (want < 0 && headers < s.headers)
        corvalent_log(__FILE__, __LINE__, __func__, LOG_WARN, "aac packet of %d aus: only the first %d made\n",
                      s.headers, headers);
    int off = s.dataOff;
    uint32_t index = 0;
    for (int i = 0; i < headers; ++i) {
        const int size = auSize(p, i);
        if (size > len - off) return i;
        if (i > 0) index += static_cast<uint32_t>(auIndexField(p, i)) + 1;
        if (i == want && place) {
            *place = AuPlace{};
            place->off = off;
            place->len = size;
            place->size = size;
            place->index = index;
        }
        off += size;
    }
    return headers;
}

// The payload run of a later fragment: after its own AU-headers section, no
// further than the AU's size (*left bytes of it still to come).
void fragmentRun(RtpPackNode* n, bool adtsRaw, int* left) {
    if (adtsRaw) {
        runFrom(n, 0);
        return;
    }
    const AuSection s = readAuSection(n->rtp, n->rtp ? n->rtp_len : 0);
    if (s.headers == 1 && *left > 0) {
        runFrom(n, s.dataOff);
        if (n->payload_len > *left) n->payload_len = *left;
        *left -= n->payload_len;
    } else {
        n->payload = nullptr;
        n->payload_len = 0;
    }
}

void clearRun(RtpPackNode* n) {
    n->head_len = 0;
    n->payload = nullptr;
    n->payload_len = 0;
}
} // namespace

uint32_t rtpAacAuTimestamp(uint32_t packetTs, uint32_t auIndex) {
    return packetTs + auIndex * static_cast<uint32_t>(kAacAuSamples);
}

int rtpAacAuCount(const RtpPackNode* node) { return auPlaces(node, -1, nullptr); }

int rtpMakeAacAu(RtpPackNode* node, int count, int au, uint32_t rate, uint32_t channels, RtpAudioInfo* info,
                 uint32_t* newRate, uint32_t* auIndex) {
    if (!node || count < 1 || au < 0) return -1;
    AuPlace place;
    if (au >= auPlaces(node, au, &place)) return -1;
    clearRun(node);
    const unsigned char* adts = nullptr;
    const unsigned char* data = node->rtp + place.off;
    if (place.len >= kAdtsLen && isAdtsSync(data)) {
        adts = data;  // the sender put ADTS inside the AU: passed on as it is
    } else if (place.adtsRaw) {
        // Too short for a whole ADTS header: passed on, nothing read from it.
    } else if (place.size + kAdtsLen > 0x1FFF) {
        // The ADTS frame length has 13 bits: no header that would misstate it.
        corvalent_log(__FILE__, __LINE__, __func__, LOG_WARN, "aac au of %d bytes too long for an adts header\n",
                      place.size);
    } else {
        // Raw AU: an ADTS header (MPEG-4, AAC LC, no CRC, fullness all ones)
        // goes in front, its length the AU size plus the header.
        const uint32_t index = getAAcSampleType(rate);
        const uint32_t total = static_cast<uint32_t>(place.size) + kAdtsLen;
        unsigned char* h = node->head;
        h[0] = 0xFF;
        h[1] = 0xF1;
        h[2] = static_cast<unsigned char>(index << 2 | 0x40 | ((channels & 7) >> 2));
        h[3] = static_cast<unsigned char>((channels & 3) << 6 | (total >> 11 & 3));
        h[4] = static_cast<unsigned char>(total >> 3);
        h[5] = static_cast<unsigned char>((total & 7) << 5 | 0x1F);
        h[6] = 0xFC;
        node->head_len = kAdtsLen;
        adts = h;
    }
    if (place.len > 0) {
        node->payload = data;
        node->payload_len = place.len;
    }
    RtpPackNode* n = node;
    int left = place.size - place.len;
    for (int i = 1; i < count && n; ++i) {
        n = peekPackNode(n);
        if (!n) break;
        clearRun(n);
        if (place.alone) fragmentRun(n, place.adtsRaw, &left);
    }
    uint32_t outRate = rate;
    uint16_t outChannels = static_cast<uint16_t>(channels);
    int code = 0;
    if (adts) {
        const uint32_t ch = static_cast<uint32_t>((adts[2] & 1) << 2 | adts[3] >> 6);
        if (ch >= 1 && ch <= 3) outChannels = static_cast<uint16_t>(ch);
        const unsigned index = adts[2] >> 2 & 15;
        if (index < 13) {
            outRate = kAacRates[index].rate;
            code = kAacRates[index].code;
        }
    }
    if (info) {
        info->channels = outChannels;
        info->sampleCode = static_cast<uint8_t>(code);
    }
    if (newRate) *newRate = outRate;
    if (auIndex) *auIndex = place.index;
    return 1;
}

int rtpMakeAac(RtpPackNode* node, int count, uint32_t rate, uint32_t channels, RtpAudioInfo* info,
               uint32_t* newRate) {
    if (rtpMakeAacAu(node, count, 0, rate, channels, info, newRate, nullptr) == 1) return 1;
    // No access unit to make: an empty frame, the configured values stand.
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i) {
        clearRun(n);
        if (i + 1 < count) n = peekPackNode(n);
    }
    if (info) {
        info->channels = static_cast<uint16_t>(channels);
        info->sampleCode = 0;
    }
    if (newRate) *newRate = rate;
    return 1;
}

namespace {
// Offset of 00 00 01 <code> in [p, p + len) from `from` on, or -1.
int findCode(const unsigned char* p, int len, int from, unsigned char code) {
    for (int i = from; i + 3 < len; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == code) return i;
    return -1;
}
} // namespace

int rtpMakeMpeg4(RtpPackNode* node, int count, HdVideoInfo* hd) {
    if (!node || !hd) return 0;
    bool newConfig = false;
    int vopType = -1;
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i, n = i < count ? peekPackNode(n) : n) {
        resetPackNode(n);
        runFrom(n, 0);
        const unsigned char* p = n->payload;
        const int len = n->payload_len;
        if (i == 0 && len > 0) {
            // The configuration: from the visual object sequence to the first VOP.
            const int vos = findCode(p, len, 0, 0xB0);
            if (vos >= 0) {
                const int vop = findCode(p, len, vos, 0xB6);
                const int size = (vop >= 0 ? vop : len) - vos;
                if (size < kHdVideoDataCap) {
                    std::memcpy(hd->data, p + vos, static_cast<size_t>(size));
                    hd->length = size;
                    newConfig = true;
                }
            }
        }
        if (vopType < 0 && len > 0) {
            const int vop = findCode(p, len, 0, 0xB6);
            if (vop >= 0 && vop + 4 < len) vopType = p[vop + 4] >> 6;
        }
    }
    if (vopType < 0) {
        hd->frameType = 0;
        return 0;
    }
    if (vopType == 0 && !newConfig && hd->length > 0 && hd->length < kHdVideoDataCap) {
        node->ext_head = hd->data;
        node->ext_head_len = hd->length;
    }
    hd->frameType = vopType == 0 ? 1 : 2;
    if (hd->length > 0 && (newConfig || hd->width == 0)) {
        unsigned int w = 0, h = 0, res = 0;
        if (mpeg4ParseVol(hd->data, static_cast<unsigned int>(hd->length), &w, &h, &res) == 0) {
            hd->width = static_cast<uint16_t>(w);
            hd->height = static_cast<uint16_t>(h);
        }
    }
    hd->framePic = 1;
    return 1;
}

int rtpMakeMpa(RtpPackNode* node, int count, RtpAudioInfo* info) {
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i) {
        runFrom(n, kMpaHeadLen);
        if (i + 1 < count) n = peekPackNode(n);
    }
    if (node && info && node->payload_len >= 4) {
        const unsigned char* h = node->payload;
        info->layer = static_cast<uint8_t>(4 - (h[1] >> 1 & 3));
        const int code = rtpSampleRateCode(kMpaRates[h[2] >> 2 & 3][h[1] >> 3 & 3]);
        if (code >= 0) info->sampleCode = static_cast<uint8_t>(code);
        info->channels = (h[3] >> 6) < 2 ? 2 : 1;
    }
    return 1;
}

int rtpMakeAssist(RtpPackNode* node, int count, uint8_t* subType, uint32_t headFlag) {
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i) {
        if (i == 0 && headFlag >= 1) {
            if (subType && n->rtp && n->rtp_len > 0) *subType = n->rtp[0];
            runFrom(n, kAssistHeadLen);
        } else {
            runFrom(n, 0);
        }
        if (i + 1 < count) n = peekPackNode(n);
    }
    return 1;
}

int rtpMakeCopy(RtpPackNode* node, int count, const void*) {
    RtpPackNode* n = node;
    for (int i = 0; i < count && n; ++i) {
        runFrom(n, 0);
        if (i + 1 < count) n = peekPackNode(n);
    }
    return 1;
}

} // namespace Corvalent
} // namespace Norvi
