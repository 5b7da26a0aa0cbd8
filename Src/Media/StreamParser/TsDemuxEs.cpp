// Elementary-stream helpers of the demultiplexers.
#include "Media/StreamParser/TsDemuxEs.h"

#include <cstring>

namespace Norvi {
namespace Corvalent {

namespace {

// Finds picture, access-unit and frame boundaries in elementary-stream bytes, and guesses the
// codec where no stream map names it. The framer's video side rests on a start-code search that
// reports only positions with enough bytes behind them to be judged; its audio side rests on the
// two header parsers. Progress is kept in an EsFramer: reset it for a codec, ask for the next
// frame, remove the bytes reported, then tell it how many went, or it reports the same frame
// again.
bool h264IsVcl(int type) { return type >= 1 && type <= 5; }
// NAL units that open an access unit when they follow a picture (H.264 7.4.1.2.3).
bool h264OpensUnit(int type) { return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18); }
// The type field has 6 bits; 0 to 31 are the slice types, reserved ones included.
bool h265IsVcl(int type) { return type >= 0 && type <= 31; }
// H.265 7.4.2.4.4.
bool h265OpensUnit(int type) {
    // Type 40, the suffix SEI, is left out because it belongs to the picture before it; so are 36
    // to 38, which end a sequence or stream or are filler.
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

// Start code 00 00 01 at p[i]; the caller keeps i + 3 <= n.
inline bool startCodeAt(const uint8_t* p, uint32_t i) { return p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1; }

// Next start code at or after i whose following `need` bytes are present
// (i + 3 + need <= n); n when there is none.
uint32_t nextStartCode(const uint8_t* p, uint32_t n, uint32_t i, uint32_t need) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (n < 3 + need) return n;
    uint32_t last = n - 3 - need;  // last position a usable start code may begin
    while (i <= last) {
        // Looks for the 01 byte and checks the zeros afterwards. The count comes to last - i + 1:
        // with n 10, need 1 and i 0, last is 6 and bytes 2 to 8 are searched.
        const void* hit = std::memchr(p + i + 2, 1, last + 2 - (i + 2) + 1);
        if (!hit) return n;
        uint32_t j = uint32_t(static_cast<const uint8_t*>(hit) - p);
        if (p[j - 1] == 0 && p[j - 2] == 0) return j - 2;
        // The 01 at j ends no start code, so the next search begins at j + 1, which is i + 2
        // again.
        i = j - 1;
    }
    return n;
}

// Where scanning resumes when no usable start code was found: the bytes that
// could still begin one.
uint32_t resumeAt(uint32_t n, uint32_t need, uint32_t from) {
    uint32_t keep = 3 + need;
    // The first position the search could not test: n 10 and need 1 give 7, since 6 was the last
    // one with enough bytes.
    uint32_t r = n > keep ? n - keep + 1 : 0;
    return r > from ? r : from;
}

// In kbit/s. Column 0 stands for free format and index 15 has no column, so both must be refused
// before a lookup.
const uint16_t kMpaBitrates[2][3][15] = {
    // MPEG-1: layer I, II, III
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    // MPEG-2 and 2.5: layer I, II, III
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
// Rows are MPEG-1, MPEG-2 and MPEG-2.5. Rate index 3 has no column and must be refused first.
const uint32_t kMpaRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

} // namespace

uint32_t demuxCodecFromStreamType(uint8_t t) {
    const CodecRow* r = codecByDemuxStreamType(t);
    return r ? r->demuxCodec : uint32_t(DEMUX_CODEC_OTHER);
}

bool esLooksKey(uint32_t codec, const uint8_t* p, uint32_t n) {
    if (!p) return false;
    // The first picture tells; before it, a sequence-level header is taken
    // for the start of a key frame.
    bool sequenceHeader = false;
    for (uint32_t i = 0; i + 4 < n; ++i) {
        if (!startCodeAt(p, i)) continue;
        const uint8_t b = p[i + 3];
        switch (codec) {
        case DEMUX_CODEC_H264: {
            const int type = b & 0x1F;
            if (type == 5) return true;
            if (type >= 1 && type <= 4) return false;
            if (type == 7) sequenceHeader = true;
            break;
        }
        case DEMUX_CODEC_H265: {
            const int type = (b >> 1) & 0x3F;
            // The first slice settles the answer either way; 16 to 23 are the IRAP types.
            if (type <= 31) return type >= 16 && type <= 23;
            if (type >= 32 && type <= 34) sequenceHeader = true;
            break;
        }
        case DEMUX_CODEC_MPEG2:
            // The type follows the 10-bit temporal reference, so it sits in the second byte after
            // the code. If that byte is cut off, the headers seen so far decide.
            if (b == 0x00) return i + 5 < n ? ((p[i + 5] >> 3) & 7) == 1 : sequenceHeader;  // picture_coding_type
            if (b == 0xB3) sequenceHeader = true;
            break;
        case DEMUX_CODEC_MPEG4:
            if (b == 0xB6) return (p[i + 4] >> 6) == 0;  // vop_coding_type I
            if (b >= 0x20 && b <= 0x2F) sequenceHeader = true;  // video object layer
            break;
        default:
            return false;
        }
        // Together with the loop's own step this moves 3 bytes, past the start code.
        i += 2;
    }
    return sequenceHeader;
}

int esStartsAccessUnit(uint32_t codec, const uint8_t* p, uint32_t n) {
    if (!p) return -1;
    uint32_t nal;
    if (n >= 3 && startCodeAt(p, 0)) {
        nal = 3;
    } else if (n >= 4 && p[0] == 0 && startCodeAt(p, 1)) {
        nal = 4;
    } else {
        // Only zeros so far may still become a start code.
        for (uint32_t i = 0; i < n && i < 3; ++i)
            if (p[i] != 0) return 0;
        // Up to three zeros may still grow into a start code, hence -1; four bytes that match
        // neither form are a definite no.
        return n < 4 ? -1 : 0;
    }
    if (codec == DEMUX_CODEC_H264) {
        if (n < nal + 1) return -1;
        int type = p[nal] & 0x1F;
        if (h264OpensUnit(type)) return 1;
        if (h264IsVcl(type)) {
            if (n < nal + 2) return -1;
            // The field is Exp-Golomb coded, where 0 is the single bit 1, so a set top bit means
            // the slice begins a picture.
            return (p[nal + 1] & 0x80) ? 1 : 0;  // first_mb_in_slice == 0
        }
        return 0;
    }
    if (codec == DEMUX_CODEC_H265) {
        if (n < nal + 2) return -1;
        int type = (p[nal] >> 1) & 0x3F;
        if (h265OpensUnit(type)) return 1;
        if (h265IsVcl(type)) {
            // The flag lies behind the two-byte NAL header, so a slice needs one byte more than
            // the type test did.
            if (n < nal + 3) return -1;
            return (p[nal + 2] & 0x80) ? 1 : 0;  // first_slice_segment_in_pic_flag
        }
        return 0;
    }
    return 1;
}

bool esFindVcl(uint32_t codec, const uint8_t* p, uint32_t n, uint32_t* pos) {
    if (!p || !pos) return false;
    uint32_t i = *pos;
    for (;;) {
        uint32_t sc = nextStartCode(p, n, i, 1);
        if (sc >= n) break;
        uint8_t h = p[sc + 3];
        bool vcl = codec == DEMUX_CODEC_H265 ? h265IsVcl((h >> 1) & 0x3F) : h264IsVcl(h & 0x1F);
        if (vcl) {
            *pos = sc;
            return true;
        }
        i = sc + 3;
    }
    *pos = resumeAt(n, 1, *pos);
    // With n 100 and an earlier *pos the next call resumes at 97, so a start code split between
    // two calls is still found.
    return false;
}

int adtsFrameLength(const uint8_t* p, uint32_t n) {
    if (!p || n < 2) return 0;
    // The mask ignores the version and CRC bits but requires layer 0, which mpegAudioFrameLength
    // refuses; no header passes both parsers.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return -1;
    if (n < 7) return 0;
    // A 13-bit length that includes the header: low bits 0 of p[3], p[4] = 0x2E and top bits 3 of
    // p[5] give 46 * 8 + 3 = 371.
    int len = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    return len < 7 ? -1 : len;
}

int mpegAudioFrameLength(const uint8_t* p, uint32_t n) {
    if (!p || n < 2) return 0;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return -1;
    int version = (p[1] >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    int layer = (p[1] >> 1) & 3;    // 1 III, 2 II, 3 I
    if (version == 1 || layer == 0) return -1;
    if (n < 4) return 0;
    int bitrateIndex = p[2] >> 4;
    int rateIndex = (p[2] >> 2) & 3;
    int padding = (p[2] >> 1) & 1;
    if (bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return -1;  // free format has no length here
    int layerIndex = 3 - layer;                                                   // 0 I, 1 II, 2 III
    uint32_t kbps = kMpaBitrates[version == 3 ? 0 : 1][layerIndex][bitrateIndex];
    uint32_t rate = kMpaRates[version == 3 ? 0 : (version == 2 ? 1 : 2)][rateIndex];
    if (layerIndex == 0) return int((12 * kbps * 1000 / rate + padding) * 4);
    // These frames hold 576 samples instead of 1152, hence 72 in place of 144.
    if (layerIndex == 2 && version != 3) return int(72 * kbps * 1000 / rate + padding);
    // The division drops the fraction: MPEG-1 layer III at 128 kbit/s and 44100 Hz gives 417
    // bytes, or 418 with padding.
    return int(144 * kbps * 1000 / rate + padding);
}

uint32_t esAudioFrameSamples(uint32_t codec, const uint8_t* p, uint32_t n, uint32_t* rate) {
    static const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    if (!p || !rate) return 0;
    if (codec == DEMUX_CODEC_AAC) {
        // A positive length also proves that 7 bytes are present, so p[2] and p[6] can be read.
        if (adtsFrameLength(p, n) <= 0) return 0;
        uint32_t index = (p[2] >> 2) & 0x0F;
        if (index >= 13) return 0;
        *rate = kAacRates[index];
        return 1024 * (uint32_t(p[6] & 3) + 1);  // raw data blocks in the frame
    }
    if (codec == DEMUX_CODEC_MPEG1_AUDIO) {
        // Passing this check rules out rate index 3 and the reserved version, which keeps the
        // table lookup in range.
        if (mpegAudioFrameLength(p, n) <= 0) return 0;
        int version = (p[1] >> 3) & 3;
        int layerIndex = 3 - ((p[1] >> 1) & 3);
        *rate = kMpaRates[version == 3 ? 0 : (version == 2 ? 1 : 2)][(p[2] >> 2) & 3];
        if (layerIndex == 0) return 384;
        return (layerIndex == 2 && version != 3) ? 576 : 1152;
    }
    return 0;
}

uint32_t esProbeCodec(uint8_t streamId, const uint8_t* p, uint32_t n) {
    if (!p) return DEMUX_CODEC_OTHER;
    if (streamId >= 0xC0 && streamId <= 0xDF) {
        if (adtsFrameLength(p, n) > 0) return DEMUX_CODEC_AAC;
        if (mpegAudioFrameLength(p, n) > 0) return DEMUX_CODEC_MPEG1_AUDIO;
        return DEMUX_CODEC_OTHER;
    }
    if (streamId < 0xE0 || streamId > 0xEF) return DEMUX_CODEC_OTHER;
    // Only the first start code is judged; the 2 asks for both bytes read below.
    uint32_t sc = nextStartCode(p, n, 0, 2);
    if (sc >= n) return DEMUX_CODEC_OTHER;
    uint8_t a = p[sc + 3], b = p[sc + 4];
    if (a == 0xB3) return DEMUX_CODEC_MPEG2;
    // Must come before the NAL tests: a byte such as 0x25 would otherwise read as H.264 type 5.
    if (a == 0xB0 || a == 0xB5 || (a >= 0x20 && a <= 0x2F)) return DEMUX_CODEC_MPEG4;
    // An H.265 NAL header: forbidden bit and layer id 0, temporal id 1.
    int t265 = (a >> 1) & 0x3F;
    // For example 40 01 gives type 32, a VPS, while an H.264 SPS byte 0x67 fails on its low bit
    // and falls through to the next test.
    if ((a & 0x81) == 0 && b == 0x01 && (h265OpensUnit(t265) || (t265 <= 21 && t265 != 10 && t265 != 11)))
        return DEMUX_CODEC_H265;
    if ((a & 0x80) == 0) {
        int t = a & 0x1F;
        if (h264OpensUnit(t) || h264IsVcl(t)) return DEMUX_CODEC_H264;
    }
    return DEMUX_CODEC_OTHER;
}

void esFramerReset(EsFramer* f, uint32_t codec) {
    f->codec = codec;
    f->scanPos = 0;
    f->haveUnit = false;
}

// Must agree with the cases of esFramerNext: a codec listed only here would get ES_NEED_MORE for
// ever.
bool esFramerCutsContent(uint32_t codec) {
    return codec == DEMUX_CODEC_H264 || codec == DEMUX_CODEC_H265 || codec == DEMUX_CODEC_MPEG2 ||
           codec == DEMUX_CODEC_AAC || codec == DEMUX_CODEC_MPEG1_AUDIO;
}

void esFramerConsumed(EsFramer* f, uint32_t len) {
    // Keeps scanPos on the same byte after the front moved, or at 0 when that byte was removed.
    f->scanPos = f->scanPos > len ? f->scanPos - len : 0;
    f->haveUnit = false;
}

EsFrameResult esFramerNext(EsFramer* f, const uint8_t* p, uint32_t n, uint32_t* len) {
    *len = 0;
    if (!p || n == 0) return ES_NEED_MORE;
    switch (f->codec) {
    case DEMUX_CODEC_H264:
    case DEMUX_CODEC_H265: {
        bool h265 = f->codec == DEMUX_CODEC_H265;
        uint32_t need = h265 ? 3 : 2;  // NAL header and the first byte behind it
        uint32_t i = f->scanPos;
        for (;;) {
            uint32_t sc = nextStartCode(p, n, i, need);
            if (sc >= n) break;
            const uint8_t* h = p + sc + 3;
            bool opens, vcl;
            if (h265) {
                int t = (h[0] >> 1) & 0x3F;
                vcl = h265IsVcl(t);
                opens = h265OpensUnit(t) || (vcl && (h[2] & 0x80));
            } else {
                int t = h[0] & 0x1F;
                vcl = h264IsVcl(t);
                opens = h264OpensUnit(t) || (vcl && (h[1] & 0x80));
            }
            // Parameter sets and delimiters ahead of the first picture belong to its frame, so
            // nothing is cut before haveUnit is set.
            if (opens && f->haveUnit) {
                // A zero before the start code goes to the next frame as part of its four-byte
                // form: sc 500 gives length 499, and scanPos becomes 1 once those bytes are
                // consumed.
                uint32_t b = (sc > 0 && p[sc - 1] == 0) ? sc - 1 : sc;
                f->scanPos = sc;
                *len = b;
                return ES_FRAME;
            }
            if (vcl) f->haveUnit = true;
            i = sc + 3;
        }
        // haveUnit keeps its value between calls, so a picture already passed by the scan still
        // counts.
        f->scanPos = resumeAt(n, need, i > f->scanPos ? i : f->scanPos);
        return ES_NEED_MORE;
    }
    case DEMUX_CODEC_MPEG2: {
        uint32_t i = f->scanPos;
        for (;;) {
            uint32_t sc = nextStartCode(p, n, i, 1);
            if (sc >= n) break;
            uint8_t code = p[sc + 3];
            if ((code == 0xB3 || code == 0xB8 || code == 0x00) && f->haveUnit && sc > 0) {
                f->scanPos = sc;
                *len = sc;
                return ES_FRAME;
            }
            // Set after the cut test, or a picture's own start code would end its frame.
            if (code == 0x00) f->haveUnit = true;
            i = sc + 3;
        }
        f->scanPos = resumeAt(n, 1, i > f->scanPos ? i : f->scanPos);
        return ES_NEED_MORE;
    }
    case DEMUX_CODEC_AAC:
    case DEMUX_CODEC_MPEG1_AUDIO: {
        auto frameLen = f->codec == DEMUX_CODEC_AAC ? adtsFrameLength : mpegAudioFrameLength;
        int l = frameLen(p, n);
        if (l > 0) {
            if (uint32_t(l) > n) return ES_NEED_MORE;
            *len = uint32_t(l);
            return ES_FRAME;
        }
        if (l == 0) return ES_NEED_MORE;
        // Lost sync: skip to the next header.
        for (uint32_t k = 1; k < n; ++k) {
            if (p[k] != 0xFF) continue;
            int r = frameLen(p + k, n - k);
            // 0 is accepted too: a header cut off by the end of the data then moves to the front
            // and waits for more bytes.
            if (r != -1) {
                *len = k;
                return ES_DROP;
            }
        }
        *len = p[n - 1] == 0xFF ? n - 1 : n;
        return *len ? ES_DROP : ES_NEED_MORE;
    }
    default:
        return ES_NEED_MORE;
    }
}

} // namespace Corvalent
} // namespace Norvi
