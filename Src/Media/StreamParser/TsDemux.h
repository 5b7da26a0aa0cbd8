#pragma once
// Internal functions of the transport-stream demultiplexer module.
#include <cstdint>

#include "Corvalent/StreamParser/PsTs.h"

namespace Norvi {
namespace Corvalent {

constexpr int kTsDemuxPacket = 188;

void tsDemuxInitState(TsDemuxState* state);
// Classifies one packet (see corvalent_stmp_TsDemux).
int handle_ts_pack(TsDemuxState* state, const uint8_t* packet, int* streamPids, int streamLimit);
// Appends the payload of one packet of the frame's stream, its PES header left
// out: 0, -1 bad arguments, -2 it does not fit (nothing changed then).
int collectTsPayload(TsDemuxFrameBuffer* frame, const uint8_t* packet, int len);
// PTS of a PES header, in ms: 0 when read, 1 when the header has none (or it
// lies past the n bytes present), -1 bad arguments.
int getPts(const uint8_t* pes, int n, uint64_t* ptsMs);
// Offset and length of a packet's payload; false when it has none.
bool tsPayload(const uint8_t* packet, int* offset, int* len);

} // namespace Corvalent
} // namespace Norvi
