#pragma once
// The library's own codec header analysers behind the exported ones.
#include <cstdint>

#include "Corvalent/StreamParser/CodecAnalyse.h"

namespace Norvi {
namespace Corvalent {

// 73 ('I') when the first slice NAL unit is an IDR slice, else 80 ('P').
int h264FrameTypeByNal(const uint8_t* data, unsigned int len);
// Finds the first SPS in Annex-B data (at least 65 bytes) and analyses it.
int h264FindSpsAnalyse(const uint8_t* data, int len, unsigned int* width, unsigned int* height,
                       unsigned int* frameMbsOnly);
// slice_type (0..9) of a slice header given after its NAL header, or -1.
int h264ReadSliceType(const uint8_t* data, unsigned int lenBits);
// field_pic_flag of a slice header; frameNumBits is the SPS's log2_max_frame_num. 0 on failure.
int h264ReadFieldPicFlag(const uint8_t* data, unsigned int lenBits, unsigned int frameNumBits);

int h265_decode_nal_sps(const H265NalBuffer* sps, H265SpsParams* params);
int h265ReadPpsInfo(const H265NalBuffer* pps, H265PpsInfo* info);
// 1 (I), 2 (P), 3 (B) or 0 when the slice type was not read.
int h265ReadSliceType(const H265NalBuffer* slice, const H265PpsInfo* pps, const H265SpsParams* sps, int nalType);
// Slice type code of the first slice NAL unit in Annex-B data, or 0.
int h265FindSliceInfo(const uint8_t* data, unsigned int len, const H265PpsInfo* pps, const H265SpsParams* sps);

// MPEG-2 video: width/height from the last sequence header (left alone when
// there is none), frame rate in frames per second, frame type 'I', 'P' or 'B'
// from the last picture header. 0, or -1 for bad arguments.
int mpeg2VideoAnalyse(const uint8_t* data, unsigned int len, unsigned int* width, unsigned int* height,
                      unsigned int* frameRate, unsigned int* frameType);
// The header walk behind mpeg2VideoAnalyse; writes the raw frame_rate_code and
// picture_coding_type. Its result (-1) carries no meaning.
int mpeg2ParseHeaders(const uint8_t* data, int len, unsigned int* width, unsigned int* height,
                      unsigned int* frameRateCode, unsigned int* pictureCodingType);

// MPEG-4 Visual: reads headers up to the first rectangular video object layer.
// 0 with width, height (and the time-increment resolution) written, else -1.
int mpeg4ParseVol(const uint8_t* data, unsigned int len, unsigned int* width, unsigned int* height,
                  unsigned int* timeIncrementResolution);
// Finds the visual object sequence in a frame (at least 65 bytes) and reads its VOL.
int mpeg4VolAnalyse(const uint8_t* data, int len, unsigned int* width, unsigned int* height);
// 73 ('I') for an I-VOP, else 80 ('P').
int mpeg4VopType(const uint8_t* data, unsigned int len);

// Unpacks an RFC 5215 packed configuration into the three Vorbis headers, each
// behind a 16-bit length in host byte order (the comment header is left out
// when empty). 0 or -1.
int corvalent_stmp_VorbisAnalyse(const uint8_t* data, unsigned short len, VorbisHeaderInfo* info);

} // namespace Corvalent
} // namespace Norvi
