// H.265 (ITU-T H.265, Annex B byte stream): emulation-prevention removal,
// SPS analysis (7.3.2.2, 7.3.3, 7.3.4, 7.3.7, E.2.1), the two PPS fields and
// the slice-header prefix (7.3.6.1) that the converters need.
#include <cstring>

#include "Corvalent/StreamParser/CodecAnalyse.h"
#include "Media/StreamParser/CodecAnalyseInternal.h"
#include "Media/StreamParser/BitReader.h"

using Norvi::Corvalent::BitReader;
using Norvi::Corvalent::H265KeyInfo;
using Norvi::Corvalent::H265NalBuffer;
using Norvi::Corvalent::H265PpsInfo;
using Norvi::Corvalent::H265SpsInfo;
using Norvi::Corvalent::H265SpsParams;
using Norvi::Corvalent::RbspBuffer;

namespace {

// Bounds the table of sets in corvalent_stmp_H265Analyse, which rejects a larger count before it
// parses the first set, so an index taken from the stream stays inside that array.
const int kMaxShortTermRefPicSets = 64;
// A reference picture set holds at most the DPB size (16) of pictures.
const unsigned kMaxDeltaPocs = 16;

bool isSliceNalType(int type) { return (type >= 0 && type <= 12) || (type >= 19 && type <= 21); }

// Exp-Golomb codes of up to 32 bits. A run of 32 zero bits is no code at all:
// the header is corrupt.
bool H265_get_ue_golomb_long(BitReader& br, uint32_t& v) {
    // The look-ahead has to come before readUe, because afterwards the reader may no longer stand
    // on the first bit of the code. It only selects the log message: a code that merely runs out
    // of data also returns false, but silently, and callers that want a trace call logTruncated.
    bool zeroWindow = br.left() >= 32 && br.peek(32) == 0;
    if (br.readUe(v)) return true;
    if (zeroWindow) CODEC_LOG(5, "parse error for H265_get_bits_long(%u)\n", 0u);
    return false;
}

bool H265_get_se_golomb_long(BitReader& br, int32_t& v) {
    bool zeroWindow = br.left() >= 32 && br.peek(32) == 0;
    if (br.readSe(v)) return true;
    if (zeroWindow) CODEC_LOG(5, "parse error for H265_get_bits_long(%u)\n", 0u);
    return false;
}

void logTruncated(const BitReader& br) {
    CODEC_LOG(6, "sps is truncated or corrupt, bit:%d, size_in_bits:%d\n", int(br.index()), int(br.size()));
}

// profile_tier_level(1, maxSubLayersMinus1); general fields go into info when given.
int parsePtl(BitReader& br, unsigned maxSubLayersMinus1, H265SpsInfo* info) {
    // Both branches consume the same 96 bits, 2 + 1 + 5 + 32 + 48 = 88 for the profile part and 8
    // for the level, so the sub-layer flags below start at the same position whether or not the
    // caller wants the values.
    if (info) {
        info->general_profile_space = uint8_t(br.read(2));
        info->general_tier_flag = uint8_t(br.read(1));
        info->general_profile_idc = uint8_t(br.read(5));
        info->general_profile_compatibility_flags = br.read(32);
        info->general_constraint_flags = br.read64(48);
        info->general_level_idc = uint8_t(br.read(8));
    } else {
        if (br.left() < 88) return -1;
        br.skip(88);
        if (br.left() < 24) return -1;
        br.skip(8);  // general_level_idc
    }
    // The presence flags of the sub-layers come together, ahead of the data they announce, so they
    // have to be remembered until the second loop. That loop must use the same bounds as the
    // first.
    uint8_t profilePresent[8] = {0};
    uint8_t levelPresent[8] = {0};
    for (unsigned i = 0; i < maxSubLayersMinus1 && i < 6; ++i) {
        profilePresent[i] = uint8_t(br.read(1));
        levelPresent[i] = uint8_t(br.read(1));
    }
    // Pads the flag pairs to eight, that is 16 bits, whenever there is at least one sub-layer.
    // With maxSubLayersMinus1 = 2, two pairs were read and six are skipped (4 + 12 bits); with 0
    // the stream has neither flags nor padding.
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i) br.skip(2);  // reserved_zero_2bits
    for (unsigned i = 0; i < maxSubLayersMinus1 && i < 6; ++i) {
        if (profilePresent[i]) {
            if (br.left() < 88) {
                CODEC_LOG(6, "PTL information for sublayer %i too short\n", int(i));
                return -1;
            }
            br.skip(88);
        }
        if (levelPresent[i]) {
            if (br.left() < 8) {
                CODEC_LOG(6, "PTL information for getting sublayer level is too short: %d\n", int(i));
                return -1;
            }
            br.skip(8);
        }
    }
    // The reads of flags and general fields above return no status of their own, so a header that
    // ended inside them is caught here.
    return br.failed() ? -1 : 0;
}

// Without the flag the stream carries a single triple, for the highest sub-layer, so the loop
// starts at its last index. For maxSubLayersMinus1 = 2 that means three codes instead of nine. The
// values are dropped, but each code has to be decoded because its length is not known beforehand.
int skipSubLayerOrdering(BitReader& br, unsigned maxSubLayersMinus1) {
    bool present = br.readFlag();
    uint32_t v;
    for (unsigned i = present ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        // max_dec_pic_buffering_minus1, max_num_reorder_pics, max_latency_increase_plus1
        if (!H265_get_ue_golomb_long(br, v) || !H265_get_ue_golomb_long(br, v) || !H265_get_ue_golomb_long(br, v)) return -1;
    }
    return 0;
}

// scaling_list_data(), values discarded.
int skipScalingListData(BitReader& br) {
    uint32_t u;
    int32_t s;
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has just two matrices, at ids 0 and 3, hence the step of 3. The smaller
        // sizes have six each.
        for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
            // A cleared flag means the list is copied from another one, so a single code follows
            // and no coefficients.
            if (!br.readFlag()) {  // scaling_list_pred_mode_flag
                if (!H265_get_ue_golomb_long(br, u)) return -1;  // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16 coefficients for sizeId 0 and 64 for sizeId 1; the 256 and 1024 of the
            // larger sizes are capped at 64, as those lists are sent subsampled. Their DC value is
            // sent separately, which is why one extra code is read when sizeId is above 1.
            int coefNum = 1 << (4 + (sizeId << 1));
            if (coefNum > 64) coefNum = 64;
            if (sizeId > 1 && !H265_get_se_golomb_long(br, s)) return -1;  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefNum; ++i)
                if (!H265_get_se_golomb_long(br, s)) return -1;  // scaling_list_delta_coef
        }
    }
    return br.failed() ? -1 : 0;
}

// Delta POCs of one short-term reference picture set: the NumNegativePics
// values of DeltaPocS0, then the NumPositivePics values of DeltaPocS1.
struct StRefPicSet {
    // The two counts together stay within kMaxDeltaPocs, and DeltaPocS1 starts at
    // deltaPoc[numNegative]. parseStRefPicSet checks the total before it stores any entry, and a
    // later predicted set relies on it when it indexes its own arrays.
    uint8_t numNegative;
    uint8_t numPositive;
    int32_t deltaPoc[kMaxDeltaPocs];
};

// st_ref_pic_set(idx). A predicted set takes its pictures from the set it
// refers to, shifted by deltaRps; only those with a non-zero delta that are
// kept (use_delta_flag) count, so the deltas themselves are followed.
int parseStRefPicSet(BitReader& br, uint32_t idx, uint32_t numSets, StRefPicSet* sets) {
    uint32_t v;
    StRefPicSet& cur = sets[idx];
    cur.numNegative = cur.numPositive = 0;
    // The first set has nothing before it to predict from, so the stream carries no flag for it,
    // and the short circuit keeps a bit from being consumed.
    bool interPred = idx != 0 && br.readFlag();
    if (interPred) {
        uint32_t deltaIdxMinus1 = 0;
        if (idx == numSets) {  // only in a slice header
            // The limit keeps the index of the reference set between 0 and idx - 1. When the value
            // is not sent it stays 0, which selects the set just before this one; either way ref
            // and cur are different entries.
            if (!H265_get_ue_golomb_long(br, deltaIdxMinus1) || deltaIdxMinus1 >= idx) return -1;
        }
        bool sign = br.readFlag();
        uint32_t absMinus1 = 0;
        // The limit keeps the shift within 32768 in either direction, so the sums below stay far
        // from overflowing an int32_t even when many sets are predicted from one another.
        if (!H265_get_ue_golomb_long(br, absMinus1) || absMinus1 > 0x7FFF) return -1;
        int32_t deltaRps = (sign ? -1 : 1) * int32_t(absMinus1 + 1);
        const StRefPicSet& ref = sets[idx - (deltaIdxMinus1 + 1)];
        unsigned n = ref.numNegative + ref.numPositive;
        bool useDelta[kMaxDeltaPocs + 1];
        // One entry more than the reference set has pictures: index n stands for the reference
        // picture itself, whose delta is deltaRps alone.
        for (unsigned j = 0; j <= n; ++j) {
            bool used = br.readFlag();
            // The second flag is in the stream only when the first is 0, so the short circuit is
            // part of the syntax. Reading it unconditionally would shift everything after it.
            useDelta[j] = used || br.readFlag();
        }
        const int32_t* s0 = ref.deltaPoc;
        const int32_t* s1 = ref.deltaPoc + ref.numNegative;
        // Each of the n + 1 candidates is stored at most once, as its shifted delta cannot be both
        // negative and positive. At most 17 entries are therefore written before the count is
        // checked.
        int32_t out[2 * kMaxDeltaPocs + 2];
        unsigned count = 0;
        // The negative deltas are gathered from nearest to farthest: positives of the reference
        // set backwards, then deltaRps, then its negatives. With S0 = {-1}, S1 = {1, 3}, deltaRps
        // = -4 and every flag set, this gives -1, -3, -4, -5. useDelta is indexed by position in
        // the reference set, so its S1 entries sit after numNegative.
        for (int j = int(ref.numPositive) - 1; j >= 0; --j) {
            int32_t d = s1[j] + deltaRps;
            if (d < 0 && useDelta[ref.numNegative + j]) out[count++] = d;
        }
        if (deltaRps < 0 && useDelta[n]) out[count++] = deltaRps;
        for (unsigned j = 0; j < ref.numNegative; ++j) {
            int32_t d = s0[j] + deltaRps;
            if (d < 0 && useDelta[j]) out[count++] = d;
        }
        unsigned negatives = count;
        // Mirror image of the negative pass: negatives of the reference set backwards, then
        // deltaRps, then its positives, which yields rising positive deltas. A delta that becomes
        // exactly 0 is the current picture and falls out of both passes.
        for (int j = int(ref.numNegative) - 1; j >= 0; --j) {
            int32_t d = s0[j] + deltaRps;
            if (d > 0 && useDelta[j]) out[count++] = d;
        }
        if (deltaRps > 0 && useDelta[n]) out[count++] = deltaRps;
        for (unsigned j = 0; j < ref.numPositive; ++j) {
            int32_t d = s1[j] + deltaRps;
            if (d > 0 && useDelta[ref.numNegative + j]) out[count++] = d;
        }
        if (count > kMaxDeltaPocs) return -1;
        for (unsigned j = 0; j < count; ++j) cur.deltaPoc[j] = out[j];
        cur.numNegative = uint8_t(negatives);
        cur.numPositive = uint8_t(count - negatives);
    } else {
        uint32_t neg, pos;
        if (!H265_get_ue_golomb_long(br, neg) || !H265_get_ue_golomb_long(br, pos)) return -1;
        // Written as a subtraction because neg + pos could wrap for huge codes. The first test
        // guarantees that kMaxDeltaPocs - neg does not go below zero.
        if (neg > kMaxDeltaPocs || pos > kMaxDeltaPocs - neg) return -1;
        int32_t poc = 0;
        for (uint32_t j = 0; j < neg + pos; ++j) {
            // Each code is the distance from the previous picture, and counting restarts at the
            // current picture for the positive half. With neg = 2, pos = 1 and codes 0, 1, 0 the
            // stored deltas are -1, -3, 1.
            if (j == neg) poc = 0;
            if (!H265_get_ue_golomb_long(br, v) || v > 0x7FFF) return -1;  // delta_poc_sX_minus1
            br.skip(1);                                  // used_by_curr_pic_sX_flag
            poc += j < neg ? -int32_t(v + 1) : int32_t(v + 1);
            cur.deltaPoc[j] = poc;
        }
        cur.numNegative = uint8_t(neg);
        cur.numPositive = uint8_t(pos);
    }
    return br.failed() ? -1 : 0;
}

// vui_parameters() up to the timing information.
void parseVui(BitReader& br, unsigned int* frameRate) {
    if (br.left() < 10) return;
    uint32_t v;
    if (br.readFlag()) {  // aspect_ratio_info_present_flag
        // The value 255 announces an explicit aspect ratio, two 16-bit numbers; other values are
        // table indices with nothing behind them.
        if (br.read(8) == 255) br.skip(32);
    }
    if (br.readFlag()) br.skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (br.readFlag()) {            // video_signal_type_present_flag
        br.skip(4);
        if (br.readFlag()) br.skip(24);
    }
    if (br.readFlag()) {  // chroma_loc_info_present_flag
        if (!H265_get_ue_golomb_long(br, v) || !H265_get_ue_golomb_long(br, v)) return;
    }
    br.skip(3);           // neutral_chroma_indication, field_seq, frame_field_info_present
    if (br.readFlag()) {  // default_display_window_flag
        for (int i = 0; i < 4; ++i)
            if (!H265_get_ue_golomb_long(br, v)) return;
    }
    if (!br.readFlag()) return;  // vui_timing_info_present_flag
    uint32_t numUnitsInTick = br.read(32);
    uint32_t timeScale = br.read(32);
    // The failure test must precede the use of the two values, so that a cut-off field does not
    // produce a bogus rate. A complete field with a zero in it does store a rate, namely 0.
    if (!frameRate || br.failed()) return;
    if (numUnitsInTick == 0 || timeScale == 0)
        *frameRate = 0;
    else {
        // The fraction is dropped, not rounded: 30000 over 1001 is stored as 29.
        float rate = float(timeScale) / float(numUnitsInTick);  // 2^32 - 1 over 1 rounds up to 2^32
        *frameRate = rate >= 4294967295.0f ? 0xFFFFFFFFu : unsigned(rate);
    }
}

// Picture size of the SPS, cropped by the conformance window.
bool cropPicture(uint32_t chromaFormatIdc, bool separateColourPlanes, uint32_t codedW, uint32_t codedH,
                 const uint32_t offsets[4], uint32_t& w, uint32_t& h) {
    // Window offsets count chroma units, so they are scaled by the subsampling; separately coded
    // planes count as having none. For 4:2:0, a coded height of 1088 with a bottom offset of 4
    // gives 1088 - 2 * 4 = 1080.
    uint32_t chromaArrayType = separateColourPlanes ? 0 : chromaFormatIdc;
    uint64_t subW = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    uint64_t subH = (chromaArrayType == 1) ? 2 : 1;
    // The sums are 64-bit because two offsets of nearly 32 bits, doubled, would wrap and could
    // pass the test below. That test also rejects a coded size of 0, since a crop of 0 is already
    // as large.
    uint64_t cropW = subW * (uint64_t(offsets[0]) + offsets[1]);
    uint64_t cropH = subH * (uint64_t(offsets[2]) + offsets[3]);
    if (cropW >= codedW || cropH >= codedH) return false;
    w = uint32_t(codedW - cropW);
    h = uint32_t(codedH - cropH);
    return true;
}

// Smallest number of bits that can tell v values apart: 0 for one value, 3 for eight, 4 for nine.
unsigned ceilLog2(uint64_t v) {
    unsigned bits = 0;
    while ((uint64_t(1) << bits) < v) ++bits;
    return bits;
}

} // namespace

// Converts at most one NAL unit: copying ends at the next start code or at len, whichever comes
// first. On failure the buffer may be partly written while out->len keeps its old value, so the
// result counts only when 0 is returned.
extern "C" int emulated_prevention(const uint8_t* src, int len, RbspBuffer* out) {
    if (!src || !out || !out->buf || out->capacity == 0 || len <= 0) {
        CODEC_LOG(6, "args invalid \n");
        return -1;
    }
    uint32_t o = 0;
    int i = 0;
    if (len >= 3) {
        while (i < len - 2) {
            if (src[i] == 0 && src[i + 1] == 0) {
                if (src[i + 2] == 1 || (src[i + 2] == 0 && i + 3 < len && src[i + 3] == 1)) {
                    out->len = o;
                    return 0;
                }
                // The 3 is dropped and the scan resumes behind it with no memory of the two zeros,
                // so 00 00 03 00 00 03 01 becomes 00 00 00 00 01. Both zeros are written in one
                // go, hence the test for two free bytes.
                if (src[i + 2] == 3) {
                    if (out->capacity - o < 2) {
                        CODEC_LOG(6, "data over flow buffer, index:%u, size:%u \n", o, out->capacity);
                        return -1;
                    }
                    out->buf[o++] = 0;
                    out->buf[o++] = 0;
                    i += 3;
                    continue;
                }
            }
            if (o >= out->capacity) {
                CODEC_LOG(6, "data over flow buffer, index:%u, size:%u \n", o, out->capacity);
                return -1;
            }
            out->buf[o++] = src[i++];
        }
    }
    // Copies the last two bytes, which are too few to hold an escape sequence, or the whole input
    // when it is shorter than three bytes.
    for (; i < len; ++i) {
        if (o >= out->capacity) {
            CODEC_LOG(6, "data over flow buffer, index:%u, size:%u \n", o, out->capacity);
            return -1;
        }
        out->buf[o++] = src[i];
    }
    out->len = o;
    return 0;
}

// Expects sps to point at the two-byte NAL header, which is skipped; h265_decode_nal_sps instead
// starts right behind it. The output pointers are optional. Results are stored as they are
// decoded, so after -1 some of them may already have been set.
extern "C" int corvalent_stmp_H265Analyse(const uint8_t* sps, int size, unsigned int* width, unsigned int* height,
                                          H265SpsInfo* info, unsigned int* frameRate) {
    if (!sps || size < 3) {
        CODEC_LOG(6, "args invalid \n");
        return -1;
    }
    BitReader br(sps + 2, uint32_t(size - 2));
    uint32_t v;

    br.skip(4);  // sps_video_parameter_set_id
    unsigned maxSubLayersMinus1 = br.read(3);
    if (maxSubLayersMinus1 == 7) {
        CODEC_LOG(6, "sps max_sub_layers_minus1(%d) out of range. \n", int(maxSubLayersMinus1));
        return -1;
    }
    uint32_t nesting = br.read(1);
    if (info) info->sps_temporal_id_nesting_flag = uint8_t(nesting);

    if (parsePtl(br, maxSubLayersMinus1, info) < 0) {
        CODEC_LOG(6, "parse ptl failed for max_sub_layers_minus1(%d)\n", int(maxSubLayersMinus1));
        return -1;
    }

    uint32_t spsId = 0;
    if (!H265_get_ue_golomb_long(br, spsId)) {
        logTruncated(br);
        return -1;
    }
    if (spsId >= 32) {
        CODEC_LOG(6, "invalid sps_id:%u, info:%p \n", spsId, static_cast<void*>(info));
        return -1;
    }
    uint32_t chromaFormatIdc = 0;
    if (!H265_get_ue_golomb_long(br, chromaFormatIdc) || chromaFormatIdc > 3) {
        logTruncated(br);
        return -1;
    }
    if (info) info->chroma_format_idc = uint8_t(chromaFormatIdc);
    // The flag exists only for format 3, and the short circuit leaves the reader in place for the
    // others.
    bool separateColourPlanes = chromaFormatIdc == 3 && br.readFlag();

    uint32_t codedW = 0, codedH = 0;
    uint32_t window[4] = {0, 0, 0, 0};
    if (!H265_get_ue_golomb_long(br, codedW) || !H265_get_ue_golomb_long(br, codedH)) {
        logTruncated(br);
        return -1;
    }
    if (br.readFlag()) {  // conformance_window_flag
        for (uint32_t& o : window)
            if (!H265_get_ue_golomb_long(br, o)) {
                logTruncated(br);
                return -1;
            }
    }
    uint32_t w = 0, h = 0;
    if (!cropPicture(chromaFormatIdc, separateColourPlanes, codedW, codedH, window, w, h)) {
        CODEC_LOG(6, "invalid conformance window, size:%ux%u, offsets:%u,%u,%u,%u\n", codedW, codedH, window[0],
                  window[1], window[2], window[3]);
        return -1;
    }
    if (width) *width = w;
    if (height) *height = h;
    uint32_t depthLuma = 0, depthChroma = 0;
    if (!H265_get_ue_golomb_long(br, depthLuma) || !H265_get_ue_golomb_long(br, depthChroma)) {
        logTruncated(br);
        return -1;
    }
    if (info) {
        info->bit_depth_luma_minus8 = uint8_t(depthLuma);
        info->bit_depth_chroma_minus8 = uint8_t(depthChroma);
    }
    // A caller that does not ask for the frame rate is done here, so errors later in the SPS do
    // not affect it. Everything below is walked just to find the start of the VUI.
    if (!frameRate) return 0;

    uint32_t log2MaxPocLsbMinus4 = 0;
    if (!H265_get_ue_golomb_long(br, log2MaxPocLsbMinus4) || log2MaxPocLsbMinus4 > 12) return -1;
    if (skipSubLayerOrdering(br, maxSubLayersMinus1) < 0) {
        logTruncated(br);
        return -1;
    }
    if (br.left() < 4) return -1;
    for (int i = 0; i < 6; ++i) {  // coding-block and transform-block sizes, hierarchy depths
        if (!H265_get_ue_golomb_long(br, v)) {
            logTruncated(br);
            return -1;
        }
    }
    // The second flag is sent only when the first is set. With the first alone no list data
    // follows.
    if (br.readFlag() && br.readFlag()) {  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
        if (skipScalingListData(br) < 0) {
            logTruncated(br);
            return -1;
        }
    }
    br.skip(2);           // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (br.readFlag()) {  // pcm_enabled_flag
        br.skip(8);
        if (!H265_get_ue_golomb_long(br, v) || !H265_get_ue_golomb_long(br, v)) {
            logTruncated(br);
            return -1;
        }
        br.skip(1);
    }
    uint32_t numSets = 0;
    if (!H265_get_ue_golomb_long(br, numSets) || numSets > uint32_t(kMaxShortTermRefPicSets)) return -1;
    // Earlier sets are kept because later ones may be predicted from them, and the number of flags
    // in a predicted set depends on how many pictures its reference has.
    StRefPicSet sets[kMaxShortTermRefPicSets + 1];
    for (uint32_t i = 0; i < numSets; ++i)
        if (parseStRefPicSet(br, i, numSets, sets) < 0) return -1;
    if (br.readFlag()) {  // long_term_ref_pics_present_flag
        uint32_t numLongTerm = 0;
        if (!H265_get_ue_golomb_long(br, numLongTerm) || numLongTerm > 33) return -1;
        // Each entry is a POC value of log2MaxPocLsbMinus4 + 4 bits and one flag: 9 bits when the
        // field is 4.
        for (uint32_t i = 0; i < numLongTerm; ++i) br.skip(log2MaxPocLsbMinus4 + 4 + 1);
    }
    br.skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (br.failed()) {
        logTruncated(br);
        return -1;
    }
    if (br.left() <= 0) return 0;
    // A VUI cut short leaves the frame rate unset; the picture size stands.
    if (br.readFlag()) {
        parseVui(br, frameRate);
        if (br.failed()) logTruncated(br);
    }
    return 0;
}

// Stores pointers into data, not copies, so data must outlive keyInfo. Each points at a NAL header
// and its length excludes the start code. Returns the offset at which the unit completing the trio
// ends, or -1, in which case keyInfo may hold those that were found.
extern "C" int getH265Specific(const uint8_t* data, int len, H265KeyInfo* keyInfo) {
    if (!data || len < 1 || !keyInfo) {
        CODEC_LOG(6, "invalid param, data:%p, len:%d, keyInfo:%p\n", static_cast<const void*>(data), len,
                  static_cast<void*>(keyInfo));
        return -1;
    }
    keyInfo->vps = keyInfo->sps = keyInfo->pps = nullptr;
    keyInfo->vpsLen = keyInfo->spsLen = keyInfo->ppsLen = 0;
    int start = -1;  // first byte (NAL header) of the unit being walked
    for (int i = 0; i <= len; ++i) {
        bool startCode = i < len - 5 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
        // A four-byte start code (or trailing zeros) ends the unit before its first zero.
        bool ends = startCode || i == len || (i < len - 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0);
        if (ends && start >= 0) {
            // The type is the six bits below the top bit of the first header byte: 0x40 gives 32
            // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS). A repeated type replaces the
            // earlier one until the trio is complete.
            int type = (data[start] >> 1) & 63;
            uint32_t unitLen = uint32_t(i - start);
            if (type == 32) {
                keyInfo->vps = data + start;
                keyInfo->vpsLen = unitLen;
            } else if (type == 33) {
                keyInfo->sps = data + start;
                keyInfo->spsLen = unitLen;
            } else if (type == 34) {
                keyInfo->pps = data + start;
                keyInfo->ppsLen = unitLen;
            }
            // Marks that no unit is open, so further zeros ahead of the next start code do not
            // close the same unit again.
            start = -1;
            if (keyInfo->vps && keyInfo->sps && keyInfo->pps) return i;
        }
        if (startCode) start = i + 3;
    }
    CODEC_LOG(6, "cannot find sps pps and vps in IDR frame!\n");
    return -1;
}

namespace Norvi {
namespace Corvalent {

// Takes the SPS without its NAL header and fills the geometry h265ReadSliceType needs. Fields are
// stored as parsed, some ahead of their range check, so params is usable only after a return of 0.
int h265_decode_nal_sps(const H265NalBuffer* sps, H265SpsParams* params) {
    if (!sps || !sps->buf || sps->len == 0 || !params) return -1;
    BitReader br(sps->buf, sps->len);
    uint32_t v;

    br.skip(4);  // sps_video_parameter_set_id
    unsigned maxSubLayersMinus1 = br.read(3);
    params->sps_max_sub_layers = maxSubLayersMinus1 + 1;
    if (maxSubLayersMinus1 > 6) {
        CODEC_LOG(6, "sps max_sub_layers_minus1(%d) out of range. \n", int(maxSubLayersMinus1));
        return -1;
    }
    br.skip(1);  // sps_temporal_id_nesting_flag
    if (parsePtl(br, maxSubLayersMinus1, nullptr) < 0) {
        CODEC_LOG(6, "parse ptl failed for max_sub_layers_minus1(%d)\n", int(maxSubLayersMinus1));
        return -1;
    }
    uint32_t spsId = 0;
    if (!H265_get_ue_golomb_long(br, spsId) || spsId >= 32) return -1;
    uint32_t chromaFormatIdc = 0;
    if (!H265_get_ue_golomb_long(br, chromaFormatIdc)) return -1;
    params->chroma_format_idc = chromaFormatIdc;
    if (chromaFormatIdc == 3) br.skip(1);  // separate_colour_plane_flag
    uint32_t w = 0, h = 0;
    if (!H265_get_ue_golomb_long(br, w) || !H265_get_ue_golomb_long(br, h)) return -1;
    params->pic_width_in_luma_samples = w;
    params->pic_height_in_luma_samples = h;
    if (br.readFlag()) {  // conformance window, not needed for the coding-tree geometry
        for (int i = 0; i < 4; ++i)
            if (!H265_get_ue_golomb_long(br, v)) return -1;
    }
    if (!H265_get_ue_golomb_long(br, v)) return -1;
    params->bit_depth_luma = v + 8;
    if (!H265_get_ue_golomb_long(br, v)) return -1;  // bit_depth_chroma_minus8
    if (!H265_get_ue_golomb_long(br, v)) return -1;
    params->log2_max_pic_order_cnt_lsb = v + 4;
    if (skipSubLayerOrdering(br, maxSubLayersMinus1) < 0) return -1;

    uint32_t minCbMinus3 = 0, diffMaxMin = 0;
    if (!H265_get_ue_golomb_long(br, minCbMinus3)) return -1;
    uint32_t minCb = minCbMinus3 + 3;
    params->log2_min_luma_coding_block_size = minCb;
    // Together with the limit on diffMaxMin this keeps the sum at 60 or less, so a huge code
    // cannot wrap around into the accepted range of 4 to 6.
    if (minCbMinus3 > 27) {
        CODEC_LOG(6, "parse failed for log2_min_luma_coding_block_size(%d)\n", int(minCb));
        return -1;
    }
    if (!H265_get_ue_golomb_long(br, diffMaxMin)) return -1;
    params->log2_diff_max_min_luma_coding_block_size = diffMaxMin;
    if (diffMaxMin > 30) {
        CODEC_LOG(6, "parse failed for log2_diff_max_min_coding_block_size(%d)\n", int(diffMaxMin));
        return -1;
    }
    uint32_t ctb = minCb + diffMaxMin;
    params->log2_ctb_size = ctb;
    if (ctb < 4 || ctb > 6) {
        CODEC_LOG(6, "log2_ctb_size is out of range: %u\n", ctb);
        return -1;
    }
    if (br.failed()) return -1;
    uint64_t ctbSize = uint64_t(1) << ctb;
    // Rounds up, as a partly covered block at the edge still counts. With 64-sample blocks
    // 1920x1080 gives 30 by 17. The 64-bit sum keeps a width near the 32-bit limit from wrapping.
    params->pic_width_in_ctbs = uint32_t((uint64_t(w) + ctbSize - 1) >> ctb);
    params->pic_height_in_ctbs = uint32_t((uint64_t(h) + ctbSize - 1) >> ctb);
    return 0;
}

int h265ReadPpsInfo(const H265NalBuffer* pps, H265PpsInfo* info) {
    if (!pps || !pps->buf || pps->len == 0 || !info) return -1;
    BitReader br(pps->buf, pps->len);
    uint32_t v;
    if (!H265_get_ue_golomb_long(br, v) || !H265_get_ue_golomb_long(br, v)) return -1;  // pps_pic_parameter_set_id, pps_seq_parameter_set_id
    uint8_t dependent = uint8_t(br.read(1));
    br.skip(1);  // output_flag_present_flag
    uint32_t extraBits = br.read(3);
    // The check comes before the stores, so info is left untouched when the PPS is too short.
    if (br.failed()) return -1;
    info->dependent_slice_segments_enabled_flag = dependent;
    info->num_extra_slice_header_bits = extraBits;
    return 0;
}

int h265ReadSliceType(const H265NalBuffer* slice, const H265PpsInfo* pps, const H265SpsParams* sps, int nalType) {
    if (!slice || !slice->buf || slice->len == 0 || !pps || !sps || !isSliceNalType(nalType)) return 0;
    BitReader br(slice->buf, slice->len);
    bool first = br.readFlag();
    if (nalType >= 16 && nalType <= 23) br.skip(1);  // no_output_of_prior_pics_flag
    uint32_t ppsId = 0;
    if (!H265_get_ue_golomb_long(br, ppsId) || ppsId >= 256) return 0;
    bool dependent = false;
    if (!first) {
        if (pps->dependent_slice_segments_enabled_flag) dependent = br.readFlag();
        if (sps->pic_width_in_ctbs < 1 || sps->pic_height_in_ctbs < 1) return 0;
        uint64_t picSizeInCtbs = uint64_t(sps->pic_width_in_ctbs) * sps->pic_height_in_ctbs;
        // The address field is just wide enough for the picture: 30 * 17 = 510 blocks take 9 bits.
        // Stale dimensions would give another width and misplace the slice type.
        unsigned bits = ceilLog2(picSizeInCtbs);
        if (bits > 32) return 0;
        uint32_t address = br.read(bits);
        if (address >= picSizeInCtbs) return 0;
    }
    // A dependent segment inherits its header from the preceding slice and carries no type of its
    // own.
    if (dependent) return 0;
    br.skip(pps->num_extra_slice_header_bits);
    uint32_t sliceType = 0;
    if (!H265_get_ue_golomb_long(br, sliceType)) return 0;
    switch (sliceType) {
    case 2: return 1;
    case 1: return 2;
    case 0: return 3;
    default: return 0;
    }
}

// Reports on the first slice unit in the buffer and does not try later ones if its type cannot be
// told. The early length test keeps len - 5 from wrapping below zero.
int h265FindSliceInfo(const uint8_t* data, unsigned int len, const H265PpsInfo* pps, const H265SpsParams* sps) {
    if (!data || len < 6) return 0;
    for (unsigned int i = 0; i < len - 5; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        int type = (data[i + 3] >> 1) & 63;
        if (!isSliceNalType(type)) continue;
        // Skips the three-byte start code and the two-byte NAL header. The loop bound leaves at
        // least one byte here.
        unsigned int avail = len - (i + 5);
        int take = avail < 20 ? int(avail) : 20;  // a slice-header prefix is all we read
        uint8_t buf[512];
        RbspBuffer rbsp{buf, 0, sizeof(buf)};
        if (emulated_prevention(data + i + 5, take, &rbsp) != 0) return 0;
        H265NalBuffer nal{buf, rbsp.len};
        return h265ReadSliceType(&nal, pps, sps, type);
    }
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
