#pragma once
// MPEG program stream writer (ISO/IEC 13818-1): pack header, system header,
// program stream map and PES packets of one frame, as plain functions over a
// small state record. Used by CFrame2Ps; the PES timestamp form and the
// CRC-32 of the sections are shared with the transport stream writer.
#include <cstddef>
#include <cstdint>

#include "Util/CodecTable.h"

namespace Norvi {
namespace Corvalent {

inline bool muxCodecIsVideo(uint32_t codec) { return codec < 5; }

// Timing shared by the TS and PS writers, all in 90 kHz units.
// The system clock (PCR, SCR) runs at least kMuxClockDelay behind the decode
// times: the decoder then holds a whole access unit (a key frame at the mux
// rate takes tens of ms) well before its DTS, as ffmpeg's 0.7 s mux delay does.
constexpr uint64_t kMuxClockDelay = 54000;  // 0.6 s
// Room the clock leaves for DTS behind PTS (B-frames): up to this much the
// DTS still keeps the full kMuxClockDelay lead.
constexpr uint64_t kMuxVideoReorder = 27000;  // 0.3 s
// A stream whose first PTS is below this is moved up to start here, so its
// clock and DTS stay positive; later ones keep their PTS.
constexpr uint64_t kMuxFirstPts = 90000;  // 1 s
// What every PTS of the stream gets added, from the first frame's PTS.
inline uint64_t muxTimeOffset(uint64_t firstPts) { return firstPts < kMuxFirstPts ? kMuxFirstPts - firstPts : 0; }

// DTS never more than this behind the decode slot of a frame.
constexpr uint64_t kMuxMaxDtsShift = 90000;  // 1 s

// Decode times of one stream whose frames come in decode order.
struct MuxDtsTrack {
    int32_t started;
    int32_t reordered;  // a frame came with a PTS below an earlier one
    uint64_t lastDts;
    uint64_t lastPts;
    uint64_t maxPts;
    uint64_t lag;       // how far below the highest PTS so far a later frame came
    uint64_t interval;  // smallest PTS step seen: the frame interval
    uint64_t base;      // decode slot 0
    uint64_t count;     // frames since the base
    uint64_t shift;     // how far the slots are put back so no DTS passes its PTS
};
void muxDtsInit(MuxDtsTrack* t);
// Where a frame puts the system clock: PTS - (kMuxClockDelay + kMuxVideoReorder)
// for every stream alike (audio and video keep one lead), earlier when its DTS
// needs it (DTS - kMuxClockDelay); 0 at the least. Callers keep the clock from
// going back.
uint64_t muxClockFrom(uint64_t pts, uint64_t dts);
// DTS of the next frame. While the PTS rise, DTS = PTS. Once a frame comes
// with a PTS below an earlier one (B-frames), frames take evenly spaced decode
// slots, one frame interval apart, put back by the largest amount a slot so
// far stood above its frame's PTS (what ffmpeg does with the stream's reorder
// depth). DTS always rises; with no look-ahead (each frame is written at once)
// the pictures of the first reordering can get a DTS above their PTS, never
// later ones.
uint64_t muxNextDts(MuxDtsTrack* t, uint64_t pts);

struct PsMuxState {
    int32_t valid;             // the multiplexer runs only while this is 1
    int32_t streamCount;       // 0..2
    uint32_t muxRate;          // program_mux_rate and rate_bound, 50 bytes/s units
    uint32_t streamCodec[2];   // codec code per stream index
    int32_t audioStream;       // -1 none
    int32_t videoStream;       // -1 none
    // System clock: the SCR of the next pack is at least scrNext, the last
    // pack's SCR plus the time its bytes take at the mux rate.
    int32_t scrStarted;
    uint64_t scrNext;
};

// Called once per chunk written (header or PES packet), in output order.
typedef void (*PsMuxChunkProc)(const uint8_t* chunk, uint32_t len, void* ctx);

struct PsMuxFrame {
    int32_t streamIndex;
    const uint8_t* data;
    uint32_t len;
    uint64_t pts;              // 90 kHz
    int32_t pesPayloadLimit;   // clamped to 1000..65000
    PsMuxChunkProc chunkProc;  // may be null
    void* chunkCtx;
    uint64_t dts;              // 90 kHz, used when hasDts; else the PTS
    int32_t hasDts;
};

constexpr uint32_t kPsPackHeaderLen = 14;
constexpr uint32_t kPsSystemHeaderLen = 18;
constexpr uint32_t kPsPesHeaderLen = 19;
constexpr int32_t kPsPesLimitMin = 1000;
constexpr int32_t kPsPesLimitMax = 65000;

void psMuxInitState(PsMuxState* state);

// Bytes written, or -1. The pack's SCR is psMuxScrFor; the state's clock then
// moves on by the bytes written.
int psMuxPutFrame(const PsMuxFrame* frame, uint8_t* buf, uint32_t size, PsMuxState* state);
// psMuxPutFrame in two steps, with the same bytes: the pack header, system
// header and map (the first three chunks, their lengths given to chunkProc)
// with the state moved on for the whole frame; bytes written or -1 (nothing
// changes then). The PES packets follow, one by one: psMuxWritePesPiece writes
// piece i (header and payload) from the state the heads were written from.
int psMuxPutFrameHeads(const PsMuxFrame* frame, uint8_t* buf, uint32_t size, PsMuxState* state);
int psMuxWritePesPiece(const PsMuxFrame* frame, uint32_t i, uint8_t* buf, uint32_t size, const PsMuxState* state);
// Length of PES piece i (header and payload), or -1 past the frame's pieces.
int64_t psMuxPesPieceLen(const PsMuxFrame* frame, uint32_t i, const PsMuxState* state);
// Bytes [from, from + len) of PES piece i into buf (the payload part straight
// from the frame): len, or -1 when the range is outside the piece.
int psMuxWritePesRange(const PsMuxFrame* frame, uint32_t i, uint32_t from, uint32_t len, uint8_t* buf,
                       const PsMuxState* state);
// The exact number of bytes psMuxPutFrame writes for this frame (0 for a null argument).
uint64_t psMuxBound(const PsMuxFrame* frame, const PsMuxState* state);
// PES packets the frame is cut into with this limit.
uint32_t psMuxPesCount(uint32_t len, int32_t pesPayloadLimit);
int32_t psMuxClampPesLimit(int32_t limit);
// SCR of the pack of this frame: muxClockFrom the frame, or the state's next SCR when later.
uint64_t psMuxScrFor(const PsMuxFrame* frame, const PsMuxState* state);

// Each writer returns its length, or -1 when the space left is too small.
int psMuxWritePackHeader(uint8_t* p, uint32_t space, uint64_t scr, uint32_t muxRate);
int psMuxWriteSystemHeader(uint8_t* p, uint32_t space, const PsMuxState* state);
int psMuxWritePsm(uint8_t* p, uint32_t space, const PsMuxState* state);
int psMuxWritePesHeader(uint8_t* p, uint32_t space, uint8_t streamId, uint32_t payloadLen, uint64_t pts);
int psMuxWritePesHeaderDts(uint8_t* p, uint32_t space, uint8_t streamId, uint32_t payloadLen, uint64_t pts,
                           uint64_t dts);

uint8_t psStreamType(uint32_t codec);
uint8_t psStreamId(uint32_t codec, int32_t streamIndex);

// The 5-byte PTS/DTS field; prefix is 0x31 for a PTS followed by a DTS, 0x11 for that DTS, 0x21 for a lone PTS.
void mpegWriteTimestamp(uint8_t* p, uint8_t prefix, uint64_t ts);
// CRC_32 of ISO/IEC 13818-1 Annex A: polynomial 0x04C11DB7, initial 0xFFFFFFFF,
// most significant bit first, no final inversion.
uint32_t mpegCrc32(const uint8_t* data, size_t len);

} // namespace Corvalent
} // namespace Norvi
