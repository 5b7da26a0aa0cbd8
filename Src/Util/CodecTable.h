#pragma once
// Codec identity: every numbering of a codec that the library speaks, and one
// table with one row per codec that ties them together. The SDP helper (text
// side) and the packers, multiplexers and demultiplexers (conversion side) all
// look codecs up here, so this sits below both.
//
// Numberings:
//   RtpEncType     encode type of the send parameters, the packers and the SDP helper
//   PvVideoCode    codec byte of private-frame item 0x81 (video)
//   PvAudioCode    codec byte of private-frame item 0x83 (audio); a numbering of its own
//   MuxCodec       stream code of the PS and TS multiplexers
//   DemuxCodec     stream code of the PS and TS demultiplexers
//   MpegStreamType stream_type of a PMT or PSM entry (ISO/IEC 13818-1, 0x90/0x91 private)
//
// Plain data, read only, no locks: safe from any thread.
#include <cstdint>

namespace Norvi {
namespace Corvalent {

enum RtpEncType : unsigned int {
    RTP_ENC_NONE = 0,  // no encode type: never valid on the wire
    RTP_ENC_H264 = 1,
    RTP_ENC_MPEG4 = 2,
    RTP_ENC_JPEG = 3,
    RTP_ENC_TS = 4,
    RTP_ENC_ASSIST = 5,
    RTP_ENC_DATA = 6,
    RTP_ENC_H265 = 7,
    RTP_ENC_H264_SVC = 8,
    RTP_ENC_PRIVATE_VIDEO = 9,
    RTP_ENC_MPV = 10,
    RTP_ENC_PS = 11,
    RTP_ENC_VIDEO_PAYLOAD = 13,
    RTP_ENC_AUDIO = 51,
    RTP_ENC_MPA = 52,
    // MPEG-1 audio: the stream encoder and the multiplexers know it; the RTP
    // packer has no cutter for it and refuses it.
    RTP_ENC_MPEG1_AUDIO = 53,
    RTP_ENC_AAC = 54,
    RTP_ENC_PRIVATE_AUDIO = 55,
    RTP_ENC_L16 = 56,
    RTP_ENC_VORBIS = 57,
    RTP_ENC_RECV_ONLY = 58,
    RTP_ENC_OPUS = 59,
    RTP_ENC_AUDIO_PAYLOAD = 60,
    RTP_ENC_PCMA = 61,
    RTP_ENC_PCM = 62,
};

enum PvVideoCode : uint8_t {
    PV_VIDEO_NONE = 0,
    PV_VIDEO_MPEG4 = 1,
    PV_VIDEO_H264 = 2,
    PV_VIDEO_JPEG = 5,
    PV_VIDEO_H264_ALT = 8,  // read as H.264; never written
    PV_VIDEO_MPEG2 = 9,     // also given for MPEG-TS and MPEG-PS payloads
    PV_VIDEO_H265 = 12,
};

enum PvAudioCode : uint8_t {
    PV_AUDIO_NONE = 0,
    PV_AUDIO_G711 = 7,
    PV_AUDIO_G729 = 8,
    PV_AUDIO_ADPCM = 9,
    PV_AUDIO_G711U = 10,
    PV_AUDIO_G721 = 11,
    PV_AUDIO_PCM8_VWIS = 12,
    PV_AUDIO_MS_ADPCM = 13,
    PV_AUDIO_G711A = 14,
    PV_AUDIO_PCM16 = 16,
    PV_AUDIO_G723_1 = 25,
    PV_AUDIO_AAC = 26,
    PV_AUDIO_G726_40 = 27,
    PV_AUDIO_G726_32 = 28,
    PV_AUDIO_G726_24 = 29,
    PV_AUDIO_G726_16 = 30,
    PV_AUDIO_MPA = 31,
    PV_AUDIO_VORBIS = 32,
    PV_AUDIO_MPEG1 = 33,
    PV_AUDIO_G7221 = 34,
    PV_AUDIO_G722 = 35,
    PV_AUDIO_OPUS = 38,
};

// Codes below 5 are video.
enum MuxCodec : uint32_t {
    MUX_CODEC_NONE = 0,
    MUX_CODEC_MPEG4 = 1,
    MUX_CODEC_H264 = 2,
    MUX_CODEC_H265 = 4,
    MUX_CODEC_AUDIO_OTHER = 5,
    MUX_CODEC_G711A = 6,
    MUX_CODEC_AAC = 8,
    MUX_CODEC_MPEG1_AUDIO = 9,
    MUX_CODEC_MPEG_AUDIO = 10,
};

// Codes 1 to 4 are video; 5 is every stream type the demultiplexers do not know.
enum DemuxCodec : uint32_t {
    DEMUX_CODEC_NONE = 0,
    DEMUX_CODEC_MPEG4 = 1,
    DEMUX_CODEC_H264 = 2,
    DEMUX_CODEC_MPEG2 = 3,
    DEMUX_CODEC_H265 = 4,
    DEMUX_CODEC_OTHER = 5,
    DEMUX_CODEC_G711A = 6,
    DEMUX_CODEC_G711U = 7,
    DEMUX_CODEC_AAC = 8,
    DEMUX_CODEC_MPEG1_AUDIO = 9,
};

enum MpegStreamType : uint8_t {
    MPEG_ST_NONE = 0x00,  // written for a codec the multiplexer has no stream type for
    MPEG_ST_MPEG2_VIDEO = 0x02,
    MPEG_ST_MPEG1_AUDIO = 0x03,
    MPEG_ST_MPEG2_AUDIO = 0x04,
    MPEG_ST_AAC_ADTS = 0x0F,
    MPEG_ST_MPEG4_VIDEO = 0x10,
    MPEG_ST_H264 = 0x1B,
    MPEG_ST_H265 = 0x24,
    MPEG_ST_G711A = 0x90,
    MPEG_ST_G711U = 0x91,
};

enum CodecMedia : uint8_t { CODEC_MEDIA_VIDEO = 0, CODEC_MEDIA_AUDIO = 1, CODEC_MEDIA_OTHER = 2 };

// One codec. A zero field means the codec has no value in that numbering.
// The private-frame code reads in the video or audio numbering by `media`.
// Where several rows share a value (H.264 SVC shares H.264's private code,
// MP2T/MP2P share MPEG-2's), a reverse look-up gives the first of them.
struct CodecRow {
    const char* name;    // display name, unique
    CodecMedia media;
    RtpEncType rtpEnc;
    uint8_t pvCode;      // PvVideoCode or PvAudioCode
    MuxCodec muxCodec;
    DemuxCodec demuxCodec;
    uint8_t tsType;      // PMT stream type; written by the TS multiplexer for rows with a muxer codec
    uint8_t psType;      // PSM stream type; written by the PS multiplexer for rows with a muxer codec
    uint8_t jtPt;        // JT/T 1078 payload type
    const char* sdpName; // encoding name of an rtpmap, compared without regard to case
    const char* sdpAlias;
    uint32_t clock;      // RTP clock in Hz; 0 when the stream description must give it
    uint8_t channels;    // 0 when not fixed by the payload format
};

// The whole table, in look-up order.
const CodecRow* codecRows(unsigned int* count);

// Forward look-ups; null when no row carries the value (0 never matches).
const CodecRow* codecByRtpEnc(unsigned int encType);
const CodecRow* codecByPvCode(CodecMedia media, unsigned int code);
const CodecRow* codecByMuxCodec(unsigned int codec);
const CodecRow* codecByDemuxCodec(unsigned int codec);
// The row whose PMT or PSM stream type is `streamType` and that the demultiplexers read.
const CodecRow* codecByDemuxStreamType(uint8_t streamType);
// By rtpmap encoding name (name or alias, without regard to case) within one media kind.
const CodecRow* codecBySdpName(CodecMedia media, const char* name);

// Column reads of a look-up, 0 for "no row".
inline unsigned int rowRtpEnc(const CodecRow* r) { return r ? r->rtpEnc : 0u; }
inline unsigned int rowPvCode(const CodecRow* r) { return r ? r->pvCode : 0u; }
inline unsigned int rowMuxCodec(const CodecRow* r) { return r ? r->muxCodec : 0u; }
inline unsigned int rowDemuxCodec(const CodecRow* r) { return r ? r->demuxCodec : 0u; }

} // namespace Corvalent
} // namespace Norvi
