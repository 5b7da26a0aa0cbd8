#pragma once
// Elementary-stream helpers of the PS and TS demultiplexers: codec codes,
// access-unit starts of H.264/H.265, and cutting a byte stream of one
// elementary stream into frames (H.264, H.265, MPEG-2 video, ADTS AAC, MPEG
// audio). Plain functions; every read is bounded by the bytes given.
#include <cstdint>

#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

inline bool demuxCodecIsVideo(uint32_t codec) { return codec >= 1 && codec <= 4; }
// Stream type of a PSM or PMT entry to the codec code.
uint32_t demuxCodecFromStreamType(uint8_t streamType);

// Whether data that begins here (a PES payload start) opens a new access unit:
// 1 yes, 0 it continues one, -1 too few bytes to tell. H.264 and H.265 only.
int esStartsAccessUnit(uint32_t codec, const uint8_t* p, uint32_t n);
// Whether the first bytes of a frame look like a key frame: its first
// picture is an H.264 IDR slice, an H.265 IRAP picture, an MPEG-2 I picture
// or an MPEG-4 I-VOP; where no picture starts in them, whether a sequence
// header (SPS, VPS, sequence header, VOL) does. Only a guess (a frame's type
// is told from all of its bytes), used to leave room for the header of its
// kind.
bool esLooksKey(uint32_t codec, const uint8_t* p, uint32_t n);
// True when an H.264/H.265 VCL NAL unit starts in p[*pos..n); *pos is moved to
// where a later call (with more bytes) resumes.
bool esFindVcl(uint32_t codec, const uint8_t* p, uint32_t n, uint32_t* pos);

// ADTS frame length from its header: >0 the length, 0 more bytes needed, -1 no header here.
int adtsFrameLength(const uint8_t* p, uint32_t n);
// MPEG-1/2/2.5 audio frame length from its header, same results.
int mpegAudioFrameLength(const uint8_t* p, uint32_t n);

// Samples of the audio frame (ADTS AAC or MPEG audio) whose header starts at
// p, and its sample rate; 0 when there is no whole header.
uint32_t esAudioFrameSamples(uint32_t codec, const uint8_t* p, uint32_t n, uint32_t* rate);

// Codec of an elementary stream found without a stream map, from its stream
// id (0xE0.. video, 0xC0.. audio) and the start of its first payload.
uint32_t esProbeCodec(uint8_t streamId, const uint8_t* p, uint32_t n);

// Cutting a byte stream of one elementary stream into frames. The frame being
// looked at always starts at p[0].
struct EsFramer {
    uint32_t codec;
    uint32_t scanPos;  // where the start-code scan resumes
    bool haveUnit;     // the frame at p[0] holds a picture (VCL NAL, MPEG-2 picture)
};
enum EsFrameResult { ES_NEED_MORE = 0, ES_FRAME = 1, ES_DROP = 2 };
void esFramerReset(EsFramer* f, uint32_t codec);
// True when the codec is cut by content; the others are cut at PES starts.
bool esFramerCutsContent(uint32_t codec);
// ES_FRAME: the frame is *len bytes. ES_DROP: *len bytes at the front belong
// to no frame (lost sync). ES_NEED_MORE: its end is not in p[0..n) yet.
EsFrameResult esFramerNext(EsFramer* f, const uint8_t* p, uint32_t n, uint32_t* len);
// The caller removed len bytes from the front.
void esFramerConsumed(EsFramer* f, uint32_t len);

} // namespace Corvalent
} // namespace Norvi
