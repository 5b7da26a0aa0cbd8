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

struct PsMuxState {
    int32_t valid;             // the multiplexer runs only while this is 1
    int32_t streamCount;       // 0..2
    uint32_t muxRate;          // program_mux_rate and rate_bound, 50 bytes/s units
    uint32_t streamCodec[2];   // codec code per stream index
    int32_t audioStream;       // -1 none
    int32_t videoStream;       // -1 none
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
};

constexpr uint32_t kPsPackHeaderLen = 14;
constexpr uint32_t kPsSystemHeaderLen = 18;
constexpr uint32_t kPsPesHeaderLen = 19;
constexpr int32_t kPsPesLimitMin = 1000;
constexpr int32_t kPsPesLimitMax = 65000;

void psMuxInitState(PsMuxState* state);

// Bytes written, or -1.
int psMuxPutFrame(const PsMuxFrame* frame, uint8_t* buf, uint32_t size, PsMuxState* state);
// The exact number of bytes psMuxPutFrame writes for this frame (0 for a null argument).
uint64_t psMuxBound(const PsMuxFrame* frame, const PsMuxState* state);
// PES packets the frame is cut into with this limit.
uint32_t psMuxPesCount(uint32_t len, int32_t pesPayloadLimit);
int32_t psMuxClampPesLimit(int32_t limit);

// Each writer returns its length, or -1 when the space left is too small.
int psMuxWritePackHeader(uint8_t* p, uint32_t space, uint64_t scr, uint32_t muxRate);
int psMuxWriteSystemHeader(uint8_t* p, uint32_t space, const PsMuxState* state);
int psMuxWritePsm(uint8_t* p, uint32_t space, const PsMuxState* state);
int psMuxWritePesHeader(uint8_t* p, uint32_t space, uint8_t streamId, uint32_t payloadLen, uint64_t pts);

uint8_t psStreamType(uint32_t codec);
uint8_t psStreamId(uint32_t codec, int32_t streamIndex);

// The 5-byte PTS/DTS field; prefix is 0x31 for a PTS followed by a DTS, 0x11 for that DTS, 0x21 for a lone PTS.
void mpegWriteTimestamp(uint8_t* p, uint8_t prefix, uint64_t ts);
// CRC_32 of ISO/IEC 13818-1 Annex A: polynomial 0x04C11DB7, initial 0xFFFFFFFF,
// most significant bit first, no final inversion.
uint32_t mpegCrc32(const uint8_t* data, size_t len);

} // namespace Corvalent
} // namespace Norvi
