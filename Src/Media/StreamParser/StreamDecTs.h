#pragma once
// MPEG-TS stream decoder: buffers of whole 188-byte TS packets in, frames out,
// raw (destinations 1 and 5) or as private frames (destination 6). The TS
// demultiplexer does the TS and PES work; the decoder numbers video and audio
// frames itself and stamps them with the current UTC.
//
// One input buffer may complete several frames: each is made at once and
// queued; Output hands them out oldest first. The queue is bounded: when the
// host does not drain it, the oldest frame is dropped with a log line. The
// packets are read in place, never copied per packet.
//
// Input results: 1000 frames are queued (also ones of an earlier call), 0
// taken, 2 no demultiplexer, 4 demultiplexer error (what it gathered is
// dropped; the packets after it are still read), -1 a size that is not a
// multiple of 188.
//
// Frames are written in blocks this decoder keeps and reuses for a later
// frame only once it holds their last reference (a queued frame holds its
// block), so a frame the consumer still holds is never rewritten. The
// consumer may let its frames go on any thread.
//
// Thread contract: none inside. One owner thread makes every call.
#include <cstdint>
#include <memory>
#include <vector>

#include "Corvalent/StreamParser/FrameStatis.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/FrameBlockPool.h"
#include "Media/StreamParser/StreamParser.h"

namespace Norvi {
namespace Corvalent {

class CTs2Frame;

class CStreamDecTs final : public CStreamDec {
public:
    static constexpr unsigned int kTsPacket = 188;
    // Frames waiting for Output; about a second of a video and an audio track.
    static constexpr size_t kQueueCap = 128;

    CStreamDecTs(uint32_t srcType, uint32_t dstType);
    ~CStreamDecTs() override;
    CStreamDecTs(const CStreamDecTs&) = delete;
    CStreamDecTs& operator=(const CStreamDecTs&) = delete;

    int Input(CMediaFrame& frame) override;
    CMediaFrame Output() override;
    int outputInto(CMediaFrame& out) override;
    void Clean() override;
    int GetStatis(ParserStatis& statis) override;
    void PrintInfo() override;

    // End of the stream: the frames the demultiplexer still gathers (a TS
    // frame ends only where the next begins) go to the queue. 1000 when
    // frames are queued, else 0.
    int Flush();
    size_t queued() const { return m_count; }
    // Frames dropped because the queue was full.
    uint64_t dropped() const { return m_dropped; }

private:
    // Makes the demultiplexer's current frame and queues it.
    void takeFrame();
    // Writes the current frame into out, of len bytes.
    bool rawFrame(CMediaFrame& out, int len);
    void queueFrame(CMediaFrame& frame);
    bool make_private_frame(CMediaFrame& out, int len);
    // Points out at a block of at least len bytes, of size len, with no
    // attributes: a kept one that nobody else holds, else a new one.
    bool takeFrameBlock(CMediaFrame& out, unsigned int len);
    void stamp(CMediaFrame& frame, uint64_t utc);
    void push(const CMediaFrame& frame);
    static uint64_t currentUtc();

    std::unique_ptr<CTs2Frame> m_ts;
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    CFrameStatis m_statis;
    // A ring of kQueueCap frames: m_head the oldest, m_count queued.
    std::vector<CMediaFrame> m_queue;
    const CMediaFrame m_empty;  // what a slot holds once its frame went out
    CMediaFrame m_made;         // the frame being made, before it is queued
    CQVFrame m_qvframe;         // every field it writes is set again per frame
    TFrameBlockPool<4> m_frameBlocks;  // for the frames handed out or queued
    size_t m_head = 0;
    size_t m_count = 0;
    uint64_t m_dropped = 0;
};

} // namespace Corvalent
} // namespace Norvi
