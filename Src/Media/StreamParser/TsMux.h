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

// Largest step between two PCRs the writer makes (the standard allows 100 ms);
// where frames are further apart, PCR-only packets fill in.
constexpr uint64_t kTsPcrInterval = 7200;  // 80 ms at 90 kHz
// PCR-only packets for one frame at most: a larger jump of the input clock is
// a discontinuity, not a gap to fill.
constexpr uint32_t kTsMaxPcrFill = 32;

struct TsMuxState {
    int32_t programCount;  // programs in the PAT
    uint32_t tableCc;      // continuity counter of the PAT and PMT packets, +1 per emission
    int32_t streamCount;
    int32_t pcrStream;     // stream carrying the PCR PID, -1 until the first frame
    TsMuxStream streams[2];
    // Program clock: never goes back, DTS - kMuxClockDelay of the latest frame at the least.
    int32_t clockStarted;
    uint64_t clock;
    int32_t pcrSent;       // a PCR went out on the PCR PID
    uint64_t lastPcr;      // its value
};

struct TsMuxFrame {
    int32_t programIndex;
    int32_t streamIndex;
    const uint8_t* data;
    uint32_t len;
    int32_t tables;  // PAT and PMT go before the PES
    uint64_t pts;    // 90 kHz
    uint64_t dts;    // 90 kHz, used when hasDts; else the PTS
    int32_t hasDts;
};

void tsMuxInitState(TsMuxState* state);

// Bytes written, or -1 (nothing of the state changes then). In order: PCR-only
// packets on the PCR PID where the clock moved on by more than kTsPcrInterval
// since the last PCR, the tables when asked, the PES.
int tsMuxPutFrame(const TsMuxFrame* frame, uint8_t* buf, uint32_t size, TsMuxState* state);
// The exact size tsMuxPutFrame writes.
uint64_t tsMuxBound(const TsMuxFrame* frame, const TsMuxState* state);
// The program clock at this frame: muxClockFrom the frame, never below the
// state's clock and always above the last PCR sent.
uint64_t tsMuxClockFor(const TsMuxFrame* frame, const TsMuxState* state);
// PCR-only packets tsMuxPutFrame puts before this frame.
uint32_t tsMuxPcrFillCount(const TsMuxFrame* frame, const TsMuxState* state);
// One frame's TS laid out before any byte is written: every packet is then
// written on its own (tsMuxWritePlanPackets), in any order and into any
// buffer, with the bytes tsMuxPutFrame writes. Packet order: PCR-only
// packets, the tables, the PES.
struct TsMuxPlan {
    uint32_t packetCount;
    uint32_t fillCount;        // PCR-only packets
    uint16_t pcrPid;
    uint32_t fillCc;
    uint64_t fillFrom;         // PCR-only packet i (1-based) carries fillFrom + (fillNow - fillFrom) * i / fillSteps
    uint64_t fillNow;
    uint64_t fillSteps;
    uint32_t tablePackets;     // PAT and PMTs, 0 when the frame has none
    TsMuxState tableState;     // the state the tables are written from
    uint16_t pid;              // the PES
    uint32_t ccStart;          // continuity counter of its first packet
    uint64_t pcr;              // PCR of its first packet
    uint8_t head[kTsPesHeaderLen + 8];  // PES header and delimiter, then data
    uint32_t headLen;
    const uint8_t* data;
    uint32_t len;
};

// Lays the frame out and moves the state on as tsMuxPutFrame does; 0, or -1
// (nothing of the state changes then). The frame's bytes are read when the
// packets are written.
int tsMuxPlanFrame(const TsMuxFrame* frame, TsMuxPlan* plan, TsMuxState* state);
// Packets [first, first + count) of the plan, 188 bytes each, into buf; false
// when the range is outside the plan (nothing written).
bool tsMuxWritePlanPackets(const TsMuxPlan* plan, uint32_t first, uint32_t count, uint8_t* buf);

// One packet on the PID with an adaptation field holding only the PCR; the
// continuity counter is the one of the PID's last packet (no payload).
void tsMuxWritePcrPacket(uint8_t* pkt, uint16_t pid, uint32_t cc, uint64_t pcrBase);
// The PES of the frame in TS packets, its first packet with the PCR of the
// program clock: bytes written or -1.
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
void tsMuxWritePesHeaderDts(uint8_t* p, uint8_t streamId, uint32_t payloadLen, uint64_t pts, uint64_t dts);
// The H.264 access-unit delimiter put before a frame that has none.
const uint8_t* tsMuxAud(uint32_t* len);
// The H.265 one (picture types I, P and B).
const uint8_t* tsMuxAudH265(uint32_t* len);

uint8_t tsStreamType(uint32_t codec);
inline uint16_t tsPmtPid(int32_t program) { return uint16_t(0x1000 + program + 1); }
inline uint16_t tsStreamPid(int32_t program, int32_t stream) { return uint16_t(0x100 + 2 * program + stream); }
uint8_t tsStreamId(uint32_t codec, int32_t program, int32_t stream);
inline uint32_t tsCrc32(const uint8_t* data, size_t len) { return mpegCrc32(data, len); }

} // namespace Corvalent
} // namespace Norvi
