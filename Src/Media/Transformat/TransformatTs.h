#pragma once
// The receive converter for MPEG-TS: buffers of whole 188-byte TS packets in,
// private frames out. One TS stream decoder on track 0 reads the packets in
// place (none is copied) and queues every frame it completes, so one buffer
// may yield several frames; getPacket hands them out oldest first. The queue
// is the decoder's, bounded: when the caller does not drain it, the oldest
// frame is dropped with a log line.
//
// putPacket: 1 frames are queued (also ones of an earlier call), 0 none, -1
// refused (no bytes, a size not a multiple of 188, no decoder). getPacket: 0
// and the oldest frame, written into out without a new record (its block is
// one the decoder reuses once let go), 1 when none is queued. A TS frame ends only where the
// next one begins: flush (or the option "endOfStream", no value) at the end
// of the stream queues the last ones.
//
// Thread contract: none inside; the caller serialises every call.
#include <cstdint>

#include "Media/Transformat/TransformatBase.h"

namespace Norvi {
namespace Corvalent {

class CStreamDecTs;

class CTransformatTs final : public CTransformat {
public:
    static constexpr unsigned int kTsPacket = 188;

    CTransformatTs(int dstPacketType, int srcPacketType);
    ~CTransformatTs() override;

    int setParameter(const TransformatParameterEx& param) override;
    int putPacket(int track, CMediaFrame& buffer) override;
    int getPacket(int track, CMediaFrame& out) override;
    // "endOfStream": flush; the result is flush's. Other names: the base's.
    int setOption(const char* name, void* value, int length) override;

    // End of the stream: the frames still gathered are queued. 1 when frames
    // are queued, 0 none, -1 without decoder.
    int flush();
    // Frames waiting for getPacket, and frames dropped because the queue was full.
    size_t queued() const;
    uint64_t dropped() const;

private:
    CStreamDecTs* decoder() const;
};

} // namespace Corvalent
} // namespace Norvi
