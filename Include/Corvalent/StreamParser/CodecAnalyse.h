#pragma once
// Codec header analysers: H.264 and H.265 parameter sets and slice headers,
// MPEG-2 and MPEG-4 Visual (ISO/IEC 14496-2) headers, the packed Vorbis configuration and
// the AAC sampling-frequency index.
//
// All of them are plain functions without state: reentrant, no allocation,
// failures logged through corvalent_log at level 6. Every read is bounded by
// the bytes given; a truncated or corrupt header gives the failure result.
#include <cstddef>
#include <cstdint>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

// Parameter sets found in a key frame or in an SDP description. The pointers
// point at the NAL unit itself (its header byte), after any start code, inside
// the caller's buffer.
struct H264KeyInfo {
    const uint8_t* sps;
    uint32_t spsLen;
    const uint8_t* pps;
    uint32_t ppsLen;
};

struct H265KeyInfo {
    const uint8_t* sps;
    uint32_t spsLen;
    const uint8_t* pps;
    uint32_t ppsLen;
    const uint8_t* vps;
    uint32_t vpsLen;
};

// Output of emulated_prevention; the caller owns buf.
struct RbspBuffer {
    uint8_t* buf;
    uint32_t len;       // bytes written
    uint32_t capacity;  // size of buf
};

// Profile data of an H.265 SPS (optional output of corvalent_stmp_H265Analyse).
struct H265SpsInfo {
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;  // flag[0] is the most significant bit
    uint64_t general_constraint_flags;             // the 48 bits after the compatibility flags, right-aligned
    uint8_t general_level_idc;
    uint8_t chroma_format_idc;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t sps_temporal_id_nesting_flag;
};
static_assert(offsetof(H265SpsInfo, general_profile_compatibility_flags) == 4, "H265SpsInfo layout");
static_assert(offsetof(H265SpsInfo, general_constraint_flags) == 8, "H265SpsInfo layout");
static_assert(offsetof(H265SpsInfo, general_level_idc) == 16, "H265SpsInfo layout");
static_assert(offsetof(H265SpsInfo, sps_temporal_id_nesting_flag) == 20, "H265SpsInfo layout");
static_assert(sizeof(H265SpsInfo) == 24, "H265SpsInfo layout");

// Coding-tree geometry of an H.265 SPS, for reading slice headers. The picture
// size here is the coded size (pic_width/height_in_luma_samples), which is what
// the coding-tree counts derive from; the displayed size is the one
// corvalent_stmp_H265Analyse gives.
struct H265SpsParams {
    uint32_t reserved;  // not written by the parser
    uint32_t chroma_format_idc;
    uint32_t bit_depth_luma;
    uint32_t log2_max_pic_order_cnt_lsb;
    uint32_t sps_max_sub_layers;
    uint32_t log2_min_luma_coding_block_size;
    uint32_t log2_diff_max_min_luma_coding_block_size;
    uint32_t log2_ctb_size;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint32_t pic_width_in_ctbs;
    uint32_t pic_height_in_ctbs;
};
static_assert(sizeof(H265SpsParams) == 48, "H265SpsParams layout");

// The two PPS fields a slice-header reader needs.
struct H265PpsInfo {
    uint8_t dependent_slice_segments_enabled_flag;
    uint32_t num_extra_slice_header_bits;
};
static_assert(offsetof(H265PpsInfo, num_extra_slice_header_bits) == 4, "H265PpsInfo layout");

// Bytes of one H.265 NAL unit after its 2-byte header, emulation prevention removed.
struct H265NalBuffer {
    const uint8_t* buf;
    uint32_t len;
};

// Vorbis setup headers unpacked from an RFC 5215 packed configuration; the
// caller provides buf and capacity.
struct VorbisHeaderInfo {
    uint32_t ident;     // configuration ident (24 bits)
    uint16_t length;    // bytes written into buf
    uint8_t* buf;
    uint32_t capacity;  // size of buf
};

} // namespace Corvalent
} // namespace Norvi

extern "C" {

// H.264 SPS, starting at its 1-byte NAL header. Writes width and height (the
// cropped picture size), the frame rate when the VUI gives a fixed one and the
// frame-MBs-only flag. Returns log2_max_frame_num (4..16) or -1.
CORVALENT_API int corvalent_stmp_H264Analyse(const uint8_t* sps, int size, unsigned int* width, unsigned int* height,
                                             unsigned int* frameRate, unsigned int* frameMbsOnly);

// Finds SPS (or subset SPS, then *svcFlag = 1) and PPS in Annex-B data; returns
// the offset of the boundary that ends the later of the two, or -1.
CORVALENT_API int getH264Specific(const uint8_t* data, int len, Norvi::Corvalent::H264KeyInfo* keyInfo,
                                  unsigned int* svcFlag);

// Copies one NAL unit without its emulation-prevention bytes, stopping at the
// next start code. 0 or -1.
CORVALENT_API int emulated_prevention(const uint8_t* src, int len, Norvi::Corvalent::RbspBuffer* out);

// H.265 SPS with emulation prevention removed, starting at its 2-byte NAL
// header. Writes the picture size cropped by the conformance window, the
// profile data and, from the VUI timing, the frame rate. 0 or -1; without a
// frame-rate pointer reading stops after the bit depths.
CORVALENT_API int corvalent_stmp_H265Analyse(const uint8_t* sps, int size, unsigned int* width, unsigned int* height,
                                             Norvi::Corvalent::H265SpsInfo* info, unsigned int* frameRate);

// Finds VPS, SPS and PPS in Annex-B data; returns the offset of the boundary
// that completed the three, or -1.
CORVALENT_API int getH265Specific(const uint8_t* data, int len, Norvi::Corvalent::H265KeyInfo* keyInfo);

// AAC sampling-frequency index (ISO/IEC 14496-3) of a rate; 11 for a rate not in the table.
CORVALENT_API uint32_t getAAcSampleType(uint32_t rate);

} // extern "C"
