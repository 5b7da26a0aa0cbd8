#pragma once
// The packets of one frame on their way to a channel's stream senders, handed
// to the media buffer at once (one queue entry per sender, one wake-up call), and
// kept for reuse: the frames and frame records are assigned anew each time, so
// a batch taken again allocates nothing per packet.
//
// Threads: a batch is filled by one frame input at a time (taken from the pool,
// filled, put, given back); while queued it is read by the senders' threads,
// and the last of them releases it. The pool takes no lock: a batch is either
// in one of its slots or held by exactly one thread.
#include <atomic>
#include <deque>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Quorvane/MediaSender.h"

namespace Norvi {
namespace Corvalent {

class CPacketBatch final : public Quorvane::CMediaBatch {
public:
    CPacketBatch() = default;
    CPacketBatch(const CPacketBatch&) = delete;
    CPacketBatch& operator=(const CPacketBatch&) = delete;

    // Side data for the senders (flag 0, not written), sharing the head's bytes.
    void addSideData(Lumivo::CMediaFrame& head, unsigned int attr);
    // A fresh frame record for the next media entry.
    CFrameInfo& addFrameInfo();
    // A media entry sharing the packet's bytes.
    void addMedia(const CMediaFrame& packet, unsigned int attr);
    bool empty() const { return entries.empty(); }

    // The buffer is done with it: its packets are let go now, not at the next reuse.
    void Release() override;

private:
    friend class CPacketBatchPool;
    ~CPacketBatch() override = default;
    CMediaFrame& nextFrame();
    void clear();
    void unref();

    std::deque<CMediaFrame> m_frames;  // deque: entries point into it
    std::deque<CFrameInfo> m_infos;
    size_t m_frameCount = 0;
    size_t m_infoCount = 0;
    // One for the pool or the input filling it, one while the buffer holds it.
    std::atomic<int> m_refs{1};
};

class CPacketBatchPool {
public:
    CPacketBatchPool() = default;
    ~CPacketBatchPool();  // batches still queued go when the senders are done with them
    CPacketBatchPool(const CPacketBatchPool&) = delete;
    CPacketBatchPool& operator=(const CPacketBatchPool&) = delete;

    // An empty batch no sender holds any more, or a new one; null when out of memory.
    CPacketBatch* take();
    // Puts the batch (when it has entries) into the buffer and keeps it for reuse.
    void put(CPacketBatch* batch, Quorvane::CMediaBuffer* buffer);

private:
    void give(CPacketBatch* batch);

    // Enough for senders lagging some frames behind; more go when done with.
    static constexpr int kSlots = 32;
    std::atomic<CPacketBatch*> m_slots[kSlots] = {};
};

} // namespace Corvalent
} // namespace Norvi
