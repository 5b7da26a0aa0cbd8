#pragma once
// Group-of-pictures cache: the frames since the last key frame, each with its
// media index, so that a consumer that starts late can be given them first.
// Shared by the live data source, the transformat channel and the paused session.
#include <cstdint>
#include <vector>

#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"

namespace Norvi {
namespace Corvalent {

class CFrameQueue {
public:
    using FrameProc = Ostrel::TFunction2<void, int, CMediaFrame&>;

    explicit CFrameQueue(unsigned int capacity);
    ~CFrameQueue();
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    // 0 when the frame was kept or dropped because the cache is full; -1 for an
    // invalid frame or any frame before the first key frame.
    // continuesFrame: a later packet of the source frame whose first packet was put
    // just before; it carries that frame's type but neither trims the cache nor
    // counts as a new key frame, so a key frame cut into packets is kept whole.
    int putFrame(int mediaIndex, const CMediaFrame& frame, bool continuesFrame = false);
    // Hands every cached frame to proc in order and leaves the cache empty; the
    // next frames are refused until a key frame comes again.
    void getFrames(const FrameProc& proc);
    // Hands every cached frame to proc in order and keeps them.
    // proc runs without the queue's lock, so it may send, block or fill another queue.
    void peek(const FrameProc& proc);

    unsigned int frameCount() const;
    uint64_t totalBytes() const;

private:
    struct QueuedFrame {
        int mediaIndex;
        CMediaFrame frame;  // shares the packet
    };

    void trimFor(const CMediaFrame& frame, int type) OSTREL_REQUIRES(m_mutex);
    void walk(std::vector<QueuedFrame>& frames, const FrameProc& proc);

    mutable Ostrel::CMutex m_mutex;
    std::vector<QueuedFrame> m_frames OSTREL_GUARDED_BY(m_mutex);
    const uint32_t m_capacity;
    uint64_t m_totalBytes OSTREL_GUARDED_BY(m_mutex) = 0;
    uint8_t m_keyFrameSeen OSTREL_GUARDED_BY(m_mutex) = 0;
};

} // namespace Corvalent
} // namespace Norvi
