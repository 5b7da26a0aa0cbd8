#pragma once
// The transport-stream demultiplexer module: the state it keeps per program
// and stream, and its entry, which classifies one 188-byte packet (PAT, PMT,
// start or continuation of a stream's PES) for CTs2Frame.
#include <cstdint>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

struct TsDemuxStream {
    uint32_t codec;  // demultiplexer codec code from the PMT stream type
    uint32_t pid;
};

struct TsDemuxProgram {
    int32_t streamCount;  // 0..2
    int32_t pmtPid;
    TsDemuxStream streams[2];
};

// The frame being gathered for one stream; the owner allocates data.
struct TsDemuxFrameBuffer {
    uint8_t* data;
    int32_t capacity;
    int32_t packets;     // packets appended
    int32_t length;
    int32_t headerSkip;  // PES header bytes still to skip in the next packet (negative: fixed part pending)
    uint32_t vclScanPos; // where the search for a picture in the gathered bytes resumes
    int32_t vclSeen;     // the gathered bytes hold a picture (H.264/H.265 VCL NAL unit)
};

struct TsDemuxState {
    int32_t programCount;  // 0 or 1
    TsDemuxProgram program;
    int32_t collect;       // the current packet's payload is to be gathered
    int32_t audioStart;    // an audio frame begins in this packet and one was gathered before
    int32_t audioSeen;
    int32_t videoStart;    // a video frame begins in this packet and one was gathered before
    int32_t videoSeen;
    int32_t curProgram;
    int32_t curStream;
    uint64_t curPts;       // ms, of the last PES start
    TsDemuxFrameBuffer frames[2];
    int32_t started[2];    // a frame start of the stream was seen: its payload is gathered
    uint64_t pesPts[2];    // ms, of the stream's last PES start with a PTS
};

} // namespace Corvalent
} // namespace Norvi

extern "C" {
// One 188-byte packet: 0 taken (tables, or a packet of a known stream whose
// start/collect flags are now set in the state), -2 a PID of no stream, -1
// error. streamPids receives the PIDs of the PMT (streamLimit entries, 2).
CORVALENT_API int corvalent_stmp_TsDemux(Norvi::Corvalent::TsDemuxState* state, const uint8_t* packet, int len,
                                         int* streamPids, int streamLimit);
}
