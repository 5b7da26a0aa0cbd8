// Header analysis of MPEG-2 video (ISO/IEC 13818-2), MPEG-4 Visual
// (ISO/IEC 14496-2) and the packed Vorbis configuration (RFC 5215), plus the
// AAC sampling-frequency index (ISO/IEC 14496-3).
#include <cstring>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/BitReader.h"
#include "Util/ByteIO.h"

using Norvi::Corvalent::BitReader;

namespace {

bool startCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Bits needed for the values 0 .. resolution - 1, at least one.
unsigned timeIncrementBits(uint32_t resolution) {
    unsigned bits = 1;
    if (resolution == 0) return 1;
    uint32_t maxValue = resolution - 1;
    while (bits < 32 && (maxValue >> bits) != 0) ++bits;
    return bits;
}

// One length of an RFC 5215 packed header: 7 bits a byte, most significant
// group first, the top bit set on every byte but the last.
bool readPackedLength(const uint8_t* data, uint32_t len, uint32_t& pos, uint32_t& value) {
    value = 0;
    for (int n = 0; n < 3; ++n) {
        if (pos >= len) return false;
        uint8_t b = data[pos++];
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return false;  // more than 16 bits
}

} // namespace

extern "C" uint32_t getAAcSampleType(uint32_t rate) {
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i)
        if (kRates[i] == rate) return i;
    return 11;
}

namespace Norvi {
namespace Corvalent {

// Start codes are byte-aligned and cannot be emulated inside MPEG-2 video
// data, so the walk looks only at the start codes; what lies between them
// (slices, extensions, user data) is never parsed.
int mpeg2ParseHeaders(const uint8_t* data, int len, unsigned int* width, unsigned int* height,
                      unsigned int* frameRateCode, unsigned int* pictureCodingType) {
    if (!data || len < 4 || !width || !height || !frameRateCode || !pictureCodingType) return -1;
    for (int i = 0; i + 3 < len;) {
        if (!startCodeAt(data + i)) {
            ++i;
            continue;
        }
        const uint8_t* p = data + i + 4;
        int left = len - i - 4;
        switch (data[i + 3]) {
        case 0xB3:  // sequence header: 12 + 12 bits of size, aspect ratio, frame_rate_code
            if (left >= 4) {
                *width = (unsigned(p[0]) << 4) | (p[1] >> 4);
                *height = loadBe16(p + 1) & 0x0FFFu;
                *frameRateCode = p[3] & 0x0F;
                *pictureCodingType = 1;  // a sequence header opens a key frame
            }
            break;
        case 0x00:  // picture header: temporal_reference (10 bits), picture_coding_type (3 bits)
            if (left >= 2) *pictureCodingType = (p[1] >> 3) & 0x07;
            break;
        default:
            break;
        }
        i += 4;
    }
    return -1;
}

int mpeg2VideoAnalyse(const uint8_t* data, unsigned int len, unsigned int* width, unsigned int* height,
                      unsigned int* frameRate, unsigned int* frameType) {
    if (!data || len < 5 || !width || !height || !frameRate || !frameType) return -1;
    unsigned int frameRateCode = 0;
    unsigned int pictureCodingType = 0;
    mpeg2ParseHeaders(data, len > 0x7FFFFFFFu ? 0x7FFFFFFF : int(len), width, height, &frameRateCode,
                      &pictureCodingType);
    switch (pictureCodingType) {
    case 1: *frameType = 'I'; break;
    case 2: *frameType = 'P'; break;
    case 3: *frameType = 'B'; break;
    default: *frameType = 'P'; break;
    }
    switch (frameRateCode) {
    case 0: *frameRate = 0; break;
    case 1: case 2: *frameRate = 24; break;  // 23.976, 24
    case 4: case 5: *frameRate = 30; break;  // 29.97, 30
    case 6: *frameRate = 50; break;
    case 7: case 8: *frameRate = 60; break;  // 59.94, 60
    default: *frameRate = 25; break;         // 25, and the reserved codes
    }
    return 0;
}

int mpeg4ParseVol(const uint8_t* data, unsigned int len, unsigned int* width, unsigned int* height,
                  unsigned int* timeIncrementResolution) {
    if (!data || len == 0 || !width || !height) return -1;
    BitReader br(data, len);
    for (;;) {
        br.alignByte();
        if (br.failed() || br.index() / 8 >= len) return -1;
        uint32_t code = br.peek(32);
        if ((code >> 8) != 1) {  // not at a start code: look for the next one
            br.skip(8);
            continue;
        }
        uint32_t id = code & 0xFF;
        if (id == 0xB0) {  // visual_object_sequence: code and profile_and_level_indication
            br.skip(40);
        } else if (id == 0xB1) {
            br.skip(32);
        } else if (id == 0xB5) {  // visual_object
            br.skip(32);
            if (br.readFlag()) br.skip(7);  // visual_object_verid, visual_object_priority
            if (br.read(4) != 1) return -1;  // visual_object_type: video
            if (br.readFlag()) {             // video_signal_type
                br.skip(4);
                if (br.readFlag()) br.skip(24);  // colour_description
            }
        } else if (id <= 0x1F) {  // video_object
            br.skip(32);
        } else if (id == 0xB3) {  // group_of_vop
            br.skip(32 + 18 + 2);
        } else if (id == 0xB2) {  // user_data: its bytes are passed over up to the next start code
            br.skip(32);
        } else if (id == 0xB6) {  // a VOP before any video object layer
            return -1;
        } else if (id >= 0x20 && id <= 0x2F) {  // video_object_layer
            br.skip(32);
            br.skip(1);  // random_accessible_vol
            br.skip(8);  // video_object_type_indication
            uint32_t verid = 1;
            if (br.readFlag()) {  // is_object_layer_identifier
                verid = br.read(4);
                br.skip(3);  // video_object_layer_priority
            }
            if (br.read(4) == 15) br.skip(16);  // aspect_ratio_info: extended PAR
            if (br.readFlag()) {               // vol_control_parameters
                br.skip(3);                    // chroma_format, low_delay
                if (br.readFlag()) br.skip(79);  // vbv_parameters
            }
            uint32_t shape = br.read(2);
            if (shape == 3 && verid != 1) br.skip(4);  // video_object_layer_shape_extension
            br.skip(1);                                // marker
            uint32_t resolution = br.read(16);
            br.skip(1);  // marker
            if (br.readFlag()) br.skip(timeIncrementBits(resolution));  // fixed_vop_time_increment
            if (br.failed()) return -1;
            if (timeIncrementResolution) *timeIncrementResolution = resolution;
            if (shape == 0) {  // rectangular
                br.skip(1);
                uint32_t w = br.read(13);
                br.skip(1);
                uint32_t h = br.read(13);
                if (br.failed()) return -1;
                *width = w;
                *height = h;
                return 0;
            }
            if (shape == 1 || shape == 3) return -1;
            if (verid != 1 && br.peek(1)) return -1;  // binary only
            br.skip(1);
        } else {
            br.skip(32);
        }
        if (br.failed() || br.index() / 8 >= len) return -1;
    }
}

int mpeg4VolAnalyse(const uint8_t* data, int len, unsigned int* width, unsigned int* height) {
    if (!data || len < 65) return -1;
    for (int i = 0; i < len - 4; ++i) {
        if (startCodeAt(data + i) && data[i + 3] == 0xB0) {
            unsigned int resolution = 0;
            return mpeg4ParseVol(data + i, unsigned(len - i), width, height, &resolution);
        }
    }
    return -1;
}

int mpeg4VopType(const uint8_t* data, unsigned int len) {
    if (!data || len < 6) return 'P';
    for (unsigned int i = 0; i < len - 5; ++i) {
        if (startCodeAt(data + i) && data[i + 3] == 0xB6)
            return data[i + 4] > 63 ? 'P' : 'I';  // vop_coding_type 0 is an I-VOP
    }
    return 'P';
}

int corvalent_stmp_VorbisAnalyse(const uint8_t* data, unsigned short len, VorbisHeaderInfo* info) {
    if (!data || !info || !info->buf || len == 0 || len > info->capacity) return -1;
    uint32_t pos = 0;
    if (len - pos < 4) return -1;
    uint32_t packedCount = loadBe32(data + pos);
    pos += 4;
    if (packedCount == 0) return -1;
    if (len - pos < 3) return -1;
    uint32_t ident = loadBe24(data + pos);
    pos += 3;
    if (len - pos < 2) return -1;
    uint32_t lengthField = loadBe16(data + pos);
    pos += 2;
    if (len - pos < 1) return -1;
    uint32_t count = data[pos++];
    if (count > len - pos) return -1;
    uint32_t identLen = 0, commentLen = 0;
    if (count >= 1 && !readPackedLength(data, len, pos, identLen)) return -1;
    if (count >= 2 && !readPackedLength(data, len, pos, commentLen)) return -1;
    // RFC 5215 counts the header bytes that follow; the whole configuration is
    // accepted as well.
    if (lengthField != len - pos && lengthField != len) {
        CODEC_LOG(6, "corvalent_stmp_VorbisAnalyse fail length:%u buf_len:%u\n", lengthField, unsigned(len));
        return -1;
    }
    if (identLen == 0) return -1;
    uint32_t left = len - pos;
    if (left <= identLen + commentLen) return -1;
    uint32_t setupLen = left - identLen - commentLen;
    uint32_t outLen = identLen + commentLen + setupLen + 6;
    if (outLen > info->capacity || outLen > len) return -1;

    uint8_t* out = info->buf;
    uint32_t o = 0;
    auto put = [&](uint32_t n, const uint8_t* src) {
        uint16_t n16 = uint16_t(n);
        std::memcpy(out + o, &n16, 2);
        std::memcpy(out + o + 2, src, n);
        o += 2 + n;
    };
    put(identLen, data + pos);
    if (commentLen != 0) put(commentLen, data + pos + identLen);
    put(setupLen, data + pos + identLen + commentLen);
    info->ident = ident;
    info->length = uint16_t(o);
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
