#pragma once
// MPEG transport stream writer (ISO/IEC 13818-1): PAT, PMT and the PES of one
// frame in 188-byte packets, as plain functions over a small state record.
// Used by CFrame2Ts.
#include <cstddef>
#include <cstdint>

#include "Media/StreamParser/PsMux.h"

namespace Norvi {
namespace Corvalent {

constexpr uint32_t kTsPacketSize = 188;
constexpr uint32_t kTsPesHeaderLen = 19;
// Payload of the first packet of a PES (header, flags byte and PCR) and of the others.
constexpr uint32_t kTsFirstPayload = 176;
constexpr uint32_t kTsNextPayload = 182;

struct TsMuxStream {
    uint32_t codec;  // codec code of the multiplexers
    uint32_t cc;     // continuity counter, +1 per packet (low 4 bits sent)
};

struct TsMuxState {
    int32_t programCount;  // programs in the PAT
    uint32_t tableCc;      // continuity counter of the PAT and PMT packets, +1 per emission
    int32_t streamCount;
    int32_t pcrStream;     // stream carrying the PCR PID, -1 until the first frame
    TsMuxStream streams[2];
};

struct TsMuxFrame {
    int32_t programIndex;
    int32_t streamIndex;
    const uint8_t* data;
    uint32_t len;
    int32_t tables;  // PAT and PMT go before the PES
    uint64_t pts;    // 90 kHz
};

void tsMuxInitState(TsMuxState* state);

// Bytes written, or -1 (nothing of the state changes then).
int tsMuxPutFrame(const TsMuxFrame* frame, uint8_t* buf, uint32_t size, TsMuxState* state);
// The exact size tsMuxPutFrame writes.
uint64_t tsMuxBound(const TsMuxFrame* frame, const TsMuxState* state);
// The PES of the frame in TS packets: bytes written or -1.
int tsMuxPesPacketize(const TsMuxFrame* frame, uint8_t* buf, uint32_t size, TsMuxState* state);

// One 188-byte packet each; the continuity counter is the table counter.
int tsMuxWritePat(uint8_t* pkt, const TsMuxState* state);
int tsMuxWritePmt(uint8_t* pkt, int32_t programIndex, const TsMuxState* state);

// Header, adaptation field (PCR when asked) and stuffing for a payload of
// payloadLen bytes (at most 176 with a PCR, 182 without); returns the offset of
// the payload, or -1.
int tsMuxWriteHeader(uint8_t* pkt, uint16_t pid, bool unitStart, uint32_t cc, uint32_t payloadLen, bool pcr,
                     uint64_t pcrBase);
void tsMuxSetCc(uint8_t* pkt, uint32_t cc);
// 6 bytes: PCR base (33 bits), reserved bits, extension 0.
void tsMuxWritePcr(uint8_t* p, uint64_t base);
// 19 bytes; the PES packet length is 0 when it does not fit 16 bits.
void tsMuxWritePesHeader(uint8_t* p, uint8_t streamId, uint32_t payloadLen, uint64_t pts);
// The H.264 access-unit delimiter put before a frame that has none.
const uint8_t* tsMuxAud(uint32_t* len);

uint8_t tsStreamType(uint32_t codec);
inline uint16_t tsPmtPid(int32_t program) { return uint16_t(0x1000 + program + 1); }
inline uint16_t tsStreamPid(int32_t program, int32_t stream) { return uint16_t(0x100 + 2 * program + stream); }
uint8_t tsStreamId(uint32_t codec, int32_t program, int32_t stream);
inline uint32_t tsCrc32(const uint8_t* data, size_t len) { return mpegCrc32(data, len); }

} // namespace Corvalent
} // namespace Norvi
