// H.264 (ITU-T H.264, Annex B byte stream): SPS analysis (7.3.2.1.1, E.1.1),
// parameter sets of a key frame, frame type, and the slice-header prefix (7.3.3).
#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "Media/StreamParser/BitReader.h"

using Norvi::Corvalent::BitReader;
using Norvi::Corvalent::H264KeyInfo;
using Norvi::Corvalent::RbspBuffer;

namespace {

const int kSpsBufferSize = 512;

void logIndex(const BitReader& br) {
    CODEC_LOG(6, "error analyse index bit:%d, size_in_bits:%d\n", int(br.index()), int(br.size()));
}

// Exp-Golomb reads that log the way the analyser reports running out of bits.
bool H264_get_ue_golomb(BitReader& br, uint32_t& v) {
    if (br.readUe(v)) return true;
    logIndex(br);
    return false;
}

bool H264_get_se_golomb(BitReader& br, int32_t& v) {
    if (br.readSe(v)) return true;
    logIndex(br);
    return false;
}

// The profiles whose SPS carries chroma_format_idc and the fields after it.
bool hasChromaFormat(uint32_t profileIdc) {
    switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// scaling_list(); the values are not kept.
bool skipScalingList(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta;
            if (!H264_get_se_golomb(br, delta)) return false;
            next = int((((int64_t(last) + delta) % 256) + 256) % 256);
        }
        if (next != 0) last = next;
    }
    return true;
}

// vui_parameters() up to the timing information. The frame rate is written
// only for a fixed frame rate.
int decode_vui_parameters(BitReader* br, unsigned int* frameRate) {
    if (!br) {
        CODEC_LOG(6, "gb invalid \n");
        return -1;
    }
    if (br->left() < 10) {
        CODEC_LOG(6, "get_bits_left failed \n");
        return 0;
    }
    uint32_t v;
    if (br->readFlag()) {  // aspect_ratio_info_present_flag
        if (br->read(8) == 255) br->skip(32);  // Extended_SAR: sar_width, sar_height
    }
    if (br->readFlag()) br->skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (br->readFlag()) {             // video_signal_type_present_flag
        br->skip(4);                  // video_format, video_full_range_flag
        if (br->readFlag()) br->skip(24);
    }
    if (br->readFlag()) {  // chroma_loc_info_present_flag
        if (!H264_get_ue_golomb(*br, v) || !H264_get_ue_golomb(*br, v)) return -1;
    }
    if (!br->readFlag()) return 0;  // timing_info_present_flag
    uint32_t numUnitsInTick = br->read(32);
    uint32_t timeScale = br->read(32);
    bool fixedFrameRate = br->readFlag();
    if (br->failed()) {
        logIndex(*br);
        return -1;
    }
    if (fixedFrameRate && frameRate) {
        if (numUnitsInTick == 0 || timeScale == 0)
            *frameRate = 0;
        else
            *frameRate = unsigned(float(timeScale) / float(numUnitsInTick) / 2.0f);  // two ticks a frame
    }
    return 0;
}

} // namespace

extern "C" int corvalent_stmp_H264Analyse(const uint8_t* sps, int size, unsigned int* width, unsigned int* height,
                                          unsigned int* frameRate, unsigned int* frameMbsOnly) {
    if (!sps || size < 1 || !width || !height) {
        CODEC_LOG(6, "param invalid, nSize: %d\n", size);
        return -1;
    }
    // The SPS is always read without its emulation-prevention bytes (x264
    // timing information, for one, carries them). An SPS handed in with the
    // rest of a frame behind it ends at the next start code; one longer than
    // the buffer is read as far as it goes.
    uint8_t buf[kSpsBufferSize] = {0};
    RbspBuffer rbsp{buf, 0, sizeof(buf)};
    if (emulated_prevention(sps, size < kSpsBufferSize ? size : kSpsBufferSize, &rbsp) != 0) {
        CODEC_LOG(6, "emulated_prevention failed\n");
        return -1;
    }
    if (rbsp.len < 5) {
        CODEC_LOG(6, "invalid pBuf data len:%u\n", rbsp.len);
        return -1;
    }
    BitReader br(buf + 1, rbsp.len - 1);  // after the NAL header
    uint32_t v;

    uint32_t profileIdc = br.read(8);
    br.skip(16);  // constraint flags, level_idc
    if (!H264_get_ue_golomb(br, v)) return -1;  // seq_parameter_set_id
    if (frameMbsOnly) *frameMbsOnly = 1;

    uint32_t chromaFormatIdc = 1;
    bool separateColourPlanes = false;
    if (hasChromaFormat(profileIdc)) {
        if (!H264_get_ue_golomb(br, chromaFormatIdc)) return -1;
        if (chromaFormatIdc > 3) {
            CODEC_LOG(6, "invalid chroma_format_idc:%u\n", chromaFormatIdc);
            return -1;
        }
        if (chromaFormatIdc == 3) separateColourPlanes = br.readFlag();
        if (!H264_get_ue_golomb(br, v) || !H264_get_ue_golomb(br, v)) return -1;  // bit depths
        br.skip(1);           // qpprime_y_zero_transform_bypass_flag
        if (br.readFlag()) {  // seq_scaling_matrix_present_flag
            int lists = chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (br.readFlag() && !skipScalingList(br, i < 6 ? 16 : 64)) return -1;
            }
        }
    }
    if (br.index() >= br.size()) {
        logIndex(br);
        return -1;
    }

    uint32_t log2MaxFrameNumMinus4 = 0;
    if (!H264_get_ue_golomb(br, log2MaxFrameNumMinus4)) return -1;
    if (log2MaxFrameNumMinus4 > 12) {
        CODEC_LOG(6, "invalid log2_max_frame_num_minus4:%u\n", log2MaxFrameNumMinus4);
        return -1;
    }
    int log2MaxFrameNum = int(log2MaxFrameNumMinus4) + 4;

    uint32_t pocType = 0;
    if (!H264_get_ue_golomb(br, pocType)) return -1;
    if (pocType == 0) {
        if (!H264_get_ue_golomb(br, v)) return -1;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        int32_t s;
        br.skip(1);  // delta_pic_order_always_zero_flag
        if (!H264_get_se_golomb(br, s) || !H264_get_se_golomb(br, s)) return -1;
        uint32_t cycle = 0;
        if (!H264_get_ue_golomb(br, cycle)) return -1;
        for (uint32_t i = 0; i < cycle; ++i) {
            if (br.index() >= br.size()) {
                logIndex(br);
                return -1;
            }
            if (!H264_get_se_golomb(br, s)) return -1;
        }
    } else if (pocType > 2) {
        return -1;
    }

    if (!H264_get_ue_golomb(br, v)) return -1;  // max_num_ref_frames
    br.skip(1);                                 // gaps_in_frame_num_value_allowed_flag
    uint32_t widthMbsMinus1 = 0, heightMapUnitsMinus1 = 0;
    if (!H264_get_ue_golomb(br, widthMbsMinus1) || !H264_get_ue_golomb(br, heightMapUnitsMinus1)) return -1;
    if (widthMbsMinus1 >= (1u << 27) || heightMapUnitsMinus1 >= (1u << 26)) {
        CODEC_LOG(6, "invalid picture size in mbs:%u x %u\n", widthMbsMinus1, heightMapUnitsMinus1);
        return -1;
    }
    uint32_t w = (widthMbsMinus1 + 1) * 16;
    uint32_t h = (heightMapUnitsMinus1 + 1) * 16;
    *width = w;
    *height = h;
    uint32_t frameMbsOnlyFlag = br.read(1);
    if (!frameMbsOnlyFlag) br.skip(1);  // mb_adaptive_frame_field_flag
    br.skip(1);                         // direct_8x8_inference_flag

    // A field-coded stream has two map units per frame macroblock row.
    uint64_t frameW = w;
    uint64_t frameH = uint64_t(h) * (frameMbsOnlyFlag ? 1 : 2);
    if (br.readFlag()) {  // frame_cropping_flag
        uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (!H264_get_ue_golomb(br, left) || !H264_get_ue_golomb(br, right) || !H264_get_ue_golomb(br, top) ||
            !H264_get_ue_golomb(br, bottom))
            return -1;
        // Crop units by chroma format.
        uint32_t chromaArrayType = separateColourPlanes ? 0 : chromaFormatIdc;
        uint64_t unitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
        uint64_t unitY = ((chromaArrayType == 1) ? 2 : 1) * (frameMbsOnlyFlag ? 1 : 2);
        uint64_t cropW = unitX * (uint64_t(left) + right);
        uint64_t cropH = unitY * (uint64_t(top) + bottom);
        if (cropW >= frameW || cropH >= frameH) {
            CODEC_LOG(6, "invalid frame cropping:%u,%u,%u,%u\n", left, right, top, bottom);
            return -1;
        }
        frameW -= cropW;
        frameH -= cropH;
    }
    if (br.failed()) {
        logIndex(br);
        return -1;
    }
    *width = uint32_t(frameW);
    *height = uint32_t(frameH);
    if (frameMbsOnly) *frameMbsOnly = frameMbsOnlyFlag;

    // A VUI cut short leaves the frame rate unset; the picture size stands.
    if (frameRate && br.left() >= 1) {
        if (br.readFlag()) decode_vui_parameters(&br, frameRate);  // vui_parameters_present_flag
    }
    return log2MaxFrameNum;
}

extern "C" int getH264Specific(const uint8_t* data, int len, H264KeyInfo* keyInfo, unsigned int* svcFlag) {
    if (!data || len < 1 || !keyInfo || !svcFlag) {
        CODEC_LOG(6, "invalid param, data: %p, len: %d, keyInfo:%p, svcflag:%p\n", static_cast<const void*>(data), len,
                  static_cast<void*>(keyInfo), static_cast<void*>(svcFlag));
        return -1;
    }
    keyInfo->sps = keyInfo->pps = nullptr;
    keyInfo->spsLen = keyInfo->ppsLen = 0;
    *svcFlag = 0;
    int start = -1;  // NAL header of the unit being walked
    for (int i = 0; i <= len; ++i) {
        bool startCode = i < len - 4 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
        if (!startCode && i != len) continue;
        if (start >= 0) {
            // The zero of a four-byte start code (and any trailing zero)
            // belongs to the byte stream, not to the unit: a NAL unit never
            // ends in 0x00.
            int end = i;
            while (end > start + 1 && data[end - 1] == 0) --end;
            int type = data[start] & 31;
            if (type == 7 || type == 15) {
                keyInfo->sps = data + start;
                keyInfo->spsLen = uint32_t(end - start);
                *svcFlag = type == 15 ? 1 : 0;
            } else if (type == 8) {
                keyInfo->pps = data + start;
                keyInfo->ppsLen = uint32_t(end - start);
            }
            if (keyInfo->sps && keyInfo->pps) return i;
        }
        if (startCode) {
            start = i + 3;
            i += 2;
        }
    }
    CODEC_LOG(6, "cannot find sps(%p) pps(%p) in IDR frame!\n", static_cast<const void*>(keyInfo->sps),
              static_cast<const void*>(keyInfo->pps));
    return -1;
}

namespace Norvi {
namespace Corvalent {

int h264FrameTypeByNal(const uint8_t* data, unsigned int len) {
    if (!data || len < 4) return 'P';
    for (unsigned int i = 0; i < len - 3; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        int type = data[i + 3] & 31;
        if (type == 5) return 'I';
        if (type == 1) return 'P';
    }
    return 'P';
}

int h264FindSpsAnalyse(const uint8_t* data, int len, unsigned int* width, unsigned int* height,
                       unsigned int* frameMbsOnly) {
    if (!data || len < 65 || !width || !height) return -1;
    for (int i = 0; i < len - 4; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 31) != 7) continue;
        unsigned int frameRate = 0;
        unsigned int mbsOnly = 1;
        int r = corvalent_stmp_H264Analyse(data + i + 3, len - i - 3, width, height, &frameRate, &mbsOnly);
        if (r < 0) return -1;
        if (frameMbsOnly) *frameMbsOnly = mbsOnly;
        return r;
    }
    return -1;
}

int h264ReadSliceType(const uint8_t* data, unsigned int lenBits) {
    if (!data || lenBits == 0) return -1;
    BitReader br(data, uint32_t((uint64_t(lenBits) + 7) / 8), lenBits);
    uint32_t v, sliceType;
    if (!br.readUe(v) || !br.readUe(sliceType) || sliceType > 9) return -1;  // first_mb_in_slice, slice_type
    return int(sliceType);
}

int h264ReadFieldPicFlag(const uint8_t* data, unsigned int lenBits, unsigned int frameNumBits) {
    if (!data || lenBits == 0 || frameNumBits > 32) return 0;
    BitReader br(data, uint32_t((uint64_t(lenBits) + 7) / 8), lenBits);
    uint32_t v;
    // first_mb_in_slice, slice_type, pic_parameter_set_id
    if (!br.readUe(v) || !br.readUe(v) || !br.readUe(v)) return 0;
    br.skip(frameNumBits);  // frame_num
    uint32_t fieldPic = br.read(1);
    return br.failed() ? 0 : int(fieldPic);
}

} // namespace Corvalent
} // namespace Norvi
