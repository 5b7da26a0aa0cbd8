/*
 * Keeps one constant table that ties together the numbers and names a codec has in different
 * places: RTP encode types, private codes, multiplexer and demultiplexer codes, MPEG stream types
 * and SDP names. Each look-up searches by one column, and the caller reads the others from the row
 * it gets, which is how one numbering is translated into another. All of them scan from the top
 * through the same helper and return the first match, or null when there is none. The table never
 * changes, so the rows can be read from several threads without a lock.
 */
#include "Util/CodecTable.h"

#include <strings.h>

namespace Norvi {
namespace Corvalent {

namespace {

// Short forms for the media column, which keep the table rows readable. The column is also part of
// the key in codecByPvCode and codecBySdpName, so a row with the wrong letter would not be found
// there.
constexpr CodecMedia V = CODEC_MEDIA_VIDEO;
constexpr CodecMedia A = CODEC_MEDIA_AUDIO;
constexpr CodecMedia O = CODEC_MEDIA_OTHER;

// clang-format off
// Order matters where rows share a value: the first row is the one a reverse
// look-up finds (H.264 before its alternate code and SVC, MPEG-2 video before
// the stream payloads, L16 before PCM).
const CodecRow kRows[] = {
//   name                  media rtpEnc                 pvCode             muxCodec               demuxCodec               tsType               psType               jtPt sdpName                sdpAlias   clock  ch
    {"H.264",              V, RTP_ENC_H264,          PV_VIDEO_H264,     MUX_CODEC_H264,        DEMUX_CODEC_H264,        MPEG_ST_H264,        MPEG_ST_H264,        98, "H264",                nullptr,   90000, 0},
    {"H.264 code 8",       V, RTP_ENC_H264,          PV_VIDEO_H264_ALT, MUX_CODEC_H264,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"H.264 SVC",          V, RTP_ENC_H264_SVC,      PV_VIDEO_H264,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "H264-SVC",            nullptr,   90000, 0},
    {"MPEG-4 video",       V, RTP_ENC_MPEG4,         PV_VIDEO_MPEG4,    MUX_CODEC_MPEG4,       DEMUX_CODEC_MPEG4,       MPEG_ST_MPEG4_VIDEO, MPEG_ST_MPEG4_VIDEO, 0,  "MPEG4",               "MP4V-ES", 90000, 0},
    {"JPEG",               V, RTP_ENC_JPEG,          PV_VIDEO_JPEG,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "JPEG",                nullptr,   90000, 0},
    {"H.265",              V, RTP_ENC_H265,          PV_VIDEO_H265,     MUX_CODEC_H265,        DEMUX_CODEC_H265,        MPEG_ST_H265,        MPEG_ST_H265,        99, "H265",                nullptr,   90000, 0},
    {"MPEG-2 video",       V, RTP_ENC_MPV,           PV_VIDEO_MPEG2,    MUX_CODEC_NONE,        DEMUX_CODEC_MPEG2,       MPEG_ST_MPEG2_VIDEO, MPEG_ST_MPEG2_VIDEO, 0,  "MPV",                 "mpeg2",   90000, 0},
    {"MPEG-TS",            V, RTP_ENC_TS,            PV_VIDEO_MPEG2,    MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "MP2T",                nullptr,   90000, 0},
    {"MPEG-PS",            V, RTP_ENC_PS,            PV_VIDEO_MPEG2,    MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "MP2P",                nullptr,   90000, 0},
    {"private video",      V, RTP_ENC_PRIVATE_VIDEO, PV_VIDEO_NONE,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"video payload",      V, RTP_ENC_VIDEO_PAYLOAD, PV_VIDEO_NONE,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"assist frame",       O, RTP_ENC_ASSIST,        0,                 MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "stream-assist-frame", nullptr,   0,     0},
    {"data",               O, RTP_ENC_DATA,          0,                 MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"other audio",        A, RTP_ENC_AUDIO,         PV_AUDIO_NONE,     MUX_CODEC_AUDIO_OTHER, DEMUX_CODEC_OTHER,       MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    // The multiplexers write 0x04 for MPEG audio, but the demultiplexers do not
    // read it: such a stream comes back as other audio.
    {"MPEG audio",         A, RTP_ENC_MPA,           PV_AUDIO_MPA,      MUX_CODEC_MPEG_AUDIO,  DEMUX_CODEC_NONE,        MPEG_ST_MPEG2_AUDIO, MPEG_ST_MPEG2_AUDIO, 0,  "MPA",                 nullptr,   90000, 0},
    {"MPEG-1 audio",       A, RTP_ENC_MPEG1_AUDIO,   PV_AUDIO_MPEG1,    MUX_CODEC_MPEG1_AUDIO, DEMUX_CODEC_MPEG1_AUDIO, MPEG_ST_MPEG1_AUDIO, MPEG_ST_MPEG1_AUDIO, 25, nullptr,               nullptr,   0,     0},
    {"AAC",                A, RTP_ENC_AAC,           PV_AUDIO_AAC,      MUX_CODEC_AAC,         DEMUX_CODEC_AAC,         MPEG_ST_AAC_ADTS,    MPEG_ST_AAC_ADTS,    19, "MPEG4-GENERIC",       nullptr,   0,     0},
    {"private audio",      A, RTP_ENC_PRIVATE_AUDIO, PV_AUDIO_NONE,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"L16",                A, RTP_ENC_L16,           PV_AUDIO_PCM16,    MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "L16",                 nullptr,   0,     0},
    {"Vorbis",             A, RTP_ENC_VORBIS,        PV_AUDIO_VORBIS,   MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "vorbis",              nullptr,   0,     0},
    {"receive only",       A, RTP_ENC_RECV_ONLY,     PV_AUDIO_NONE,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"Opus",               A, RTP_ENC_OPUS,          PV_AUDIO_OPUS,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "opus",                nullptr,   48000, 2},
    {"audio payload",      A, RTP_ENC_AUDIO_PAYLOAD, PV_AUDIO_NONE,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  nullptr,               nullptr,   0,     0},
    {"G.711 A-law",        A, RTP_ENC_PCMA,          PV_AUDIO_G711A,    MUX_CODEC_G711A,       DEMUX_CODEC_G711A,       MPEG_ST_NONE,        MPEG_ST_G711A,       6,  "PCMA",                nullptr,   8000,  1},
    {"PCM",                A, RTP_ENC_PCM,           PV_AUDIO_PCM16,    MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "PCM",                 nullptr,   0,     0},
    // Audio codecs without an encode type of their own travel as RTP_ENC_AUDIO.
    {"G.711 mu-law",       A, RTP_ENC_NONE,          PV_AUDIO_G711U,    MUX_CODEC_NONE,        DEMUX_CODEC_G711U,       MPEG_ST_NONE,        MPEG_ST_G711U,       0,  "PCMU",                nullptr,   8000,  1},
    {"G711",               A, RTP_ENC_NONE,          PV_AUDIO_G711,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G711",                nullptr,   0,     0},
    {"G.729",              A, RTP_ENC_NONE,          PV_AUDIO_G729,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G729",                nullptr,   8000,  1},
    {"ADPCM",              A, RTP_ENC_NONE,          PV_AUDIO_ADPCM,    MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "ADPCM",               nullptr,   0,     0},
    {"G.721",              A, RTP_ENC_NONE,          PV_AUDIO_G721,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G721",                nullptr,   8000,  1},
    {"PCM8 VWIS",          A, RTP_ENC_NONE,          PV_AUDIO_PCM8_VWIS, MUX_CODEC_NONE,       DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "PCM8_VWIS",           nullptr,   0,     0},
    {"MS ADPCM",           A, RTP_ENC_NONE,          PV_AUDIO_MS_ADPCM, MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "MS_ADPCM",            nullptr,   0,     0},
    {"G.723.1",            A, RTP_ENC_NONE,          PV_AUDIO_G723_1,   MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G723.1",              nullptr,   8000,  1},
    {"G.726-40",           A, RTP_ENC_NONE,          PV_AUDIO_G726_40,  MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G726-40",             nullptr,   8000,  1},
    {"G.726-32",           A, RTP_ENC_NONE,          PV_AUDIO_G726_32,  MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G726-32",             nullptr,   8000,  1},
    {"G.726-24",           A, RTP_ENC_NONE,          PV_AUDIO_G726_24,  MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G726-24",             nullptr,   8000,  1},
    {"G.726-16",           A, RTP_ENC_NONE,          PV_AUDIO_G726_16,  MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G726-16",             nullptr,   8000,  1},
    {"G.722.1",            A, RTP_ENC_NONE,          PV_AUDIO_G7221,    MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G7221",               nullptr,   0,     0},
    {"G.722",              A, RTP_ENC_NONE,          PV_AUDIO_G722,     MUX_CODEC_NONE,        DEMUX_CODEC_NONE,        MPEG_ST_NONE,        MPEG_ST_NONE,        0,  "G722",                nullptr,   8000,  1},
};
// clang-format on

constexpr unsigned int kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// A linear scan in table order, which makes the order of rows the tie-break when several match.
// The predicate is a template parameter so that each look-up can pass its own lambda. The pointer
// leads into the static table: it stays valid for the life of the program and must not be freed.
template <typename Pred>
const CodecRow* firstRow(Pred pred) {
    for (const CodecRow& r : kRows)
        if (pred(r)) return &r;
    return nullptr;
}

} // namespace

// Gives access to the whole table for a search that the functions below do not offer. Valid
// indices run from 0 to *count - 1; count may be null when the caller does not need it. The count
// is computed from the array, so a new row needs no change here.
const CodecRow* codecRows(unsigned int* count) {
    if (count) *count = kRowCount;
    return kRows;
}

// Zero is turned away before the scan, so it cannot match a row that merely has no encode type.
// Two rows carry RTP_ENC_H264, and the search stops at the first, "H.264", which has the SDP name,
// the stream types and the demultiplexer code that the second one lacks.
const CodecRow* codecByRtpEnc(unsigned int encType) {
    if (encType == 0) return nullptr;
    return firstRow([&](const CodecRow& r) { return r.rtpEnc == encType; });
}

// Codes are compared within one media only, so video and audio may use the same number for
// different codecs. PV_VIDEO_MPEG2 stands on three rows and finds "MPEG-2 video", not the TS or PS
// payload; PV_AUDIO_PCM16 finds "L16" and not "PCM". Both rows of the other media have code 0,
// which is refused, so CODEC_MEDIA_OTHER gets null whatever the code.
const CodecRow* codecByPvCode(CodecMedia media, unsigned int code) {
    if (code == 0) return nullptr;
    return firstRow([&](const CodecRow& r) { return r.media == media && r.pvCode == code; });
}

// MUX_CODEC_H264 is on two rows; the first one is returned, and only that one also has a
// demultiplexer code and stream types. Moving the alternate row above it would lose both for the
// callers of this function.
const CodecRow* codecByMuxCodec(unsigned int codec) {
    if (codec == 0) return nullptr;
    return firstRow([&](const CodecRow& r) { return r.muxCodec == codec; });
}

// Not a mirror of codecByMuxCodec. G.711 mu-law has a demultiplexer code but no multiplexer code,
// so it can be found only here, while MPEG audio has only the multiplexer code and cannot be found
// here.
const CodecRow* codecByDemuxCodec(unsigned int codec) {
    if (codec == 0) return nullptr;
    return firstRow([&](const CodecRow& r) { return r.demuxCodec == codec; });
}

// One number is tried against both the TS and the PS column, and the result does not tell which
// one matched. G.711 A-law, for example, has a stream type only in the PS column and is still
// found.
const CodecRow* codecByDemuxStreamType(uint8_t streamType) {
    // Must stay ahead of the scan: "other audio" has a demultiplexer code but no stream type, so
    // without this check a stream of no type would come back as that row.
    if (streamType == MPEG_ST_NONE) return nullptr;
    return firstRow([&](const CodecRow& r) {
        // The first test leaves out rows that can be written but not read back.
        // MPEG_ST_MPEG2_AUDIO is on the "MPEG audio" row, which has no demultiplexer code, so it
        // gives null and the caller has to handle that case.
        return r.demuxCodec != DEMUX_CODEC_NONE && (r.tsType == streamType || r.psType == streamType);
    });
}

// Letter case is ignored and the alias counts as much as the main name, so "mp4v-es" as video
// finds "MPEG-4 video". The whole name has to match: "H264/90000" finds nothing, so the caller
// must cut off the clock part first. A known name asked for under the wrong media, such as "PCMA"
// as video, also gives null.
const CodecRow* codecBySdpName(CodecMedia media, const char* name) {
    if (!name) return nullptr;
    return firstRow([&](const CodecRow& r) {
        // Many rows have no SDP name or alias, and strcasecmp must not be given a null pointer, so
        // each is checked before it is compared.
        return r.media == media && ((r.sdpName && strcasecmp(r.sdpName, name) == 0) ||
                                    (r.sdpAlias && strcasecmp(r.sdpAlias, name) == 0));
    });
}

} // namespace Corvalent
} // namespace Norvi
