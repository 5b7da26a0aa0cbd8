#include "Media/FrameQueue.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <utility>

#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

namespace {
// The private kind that only trims the frames behind the last key frame.
constexpr int kTrimKind = 2;
// The private key-frame kind whose CRR record says whether it starts a new group.
constexpr int kCrrKeyKind = 4;
}  // namespace

CFrameQueue::CFrameQueue(unsigned int capacity) : m_capacity(capacity) {
    CV_LOG(LOG_INFO, "[%p], create CFrameQueue, capacity: %u \n", static_cast<void*>(this), capacity);
}

CFrameQueue::~CFrameQueue() { CV_LOG(LOG_INFO, "[%p], destroy CFrameQueue \n", static_cast<void*>(this)); }

void CFrameQueue::trimFor(const CMediaFrame& frame, int type) {
    if (m_frames.empty()) return;
    if (type == 'I' || type == 'J' || type == 1) {
        m_frames.clear();
        m_totalBytes = 0;
    } else if (type == kCrrKeyKind) {
        CRR_Info crr;
        const unsigned int size = frame.size();
        CQVFrame::get_frame_crr_info(frame.getBuffer(), size > INT_MAX ? INT_MAX : static_cast<int>(size), crr);
        // Without the item the record stays zero: a new group as well.
        if (crr.bytes[1] == 0) {
            m_frames.clear();
            m_totalBytes = 0;
        }
    } else if (type == kTrimKind) {
        uint64_t dropped = 0;
        auto keep = std::remove_if(m_frames.begin(), m_frames.end(), [&dropped](const QueuedFrame& q) {
            if (isKeyFrameType(q.frame.getType())) return false;
            dropped += q.frame.size();
            return true;
        });
        m_frames.erase(keep, m_frames.end());
        m_totalBytes -= dropped;
    }
}

int CFrameQueue::putFrame(int mediaIndex, const CMediaFrame& frame, bool continuesFrame) {
    if (!frame.valid()) return -1;
    const int type = frame.getType();
    Ostrel::CGuard g(m_mutex);
    // The flag is read and reset by getFrames on another thread, so it lives under the lock too.
    if (isKeyFrameType(type) && !continuesFrame) m_keyFrameSeen = 1;
    if (!m_keyFrameSeen) return -1;
    if ((isKeyFrameType(type) || type == kTrimKind) && !continuesFrame) trimFor(frame, type);
    if (m_frames.size() < m_capacity) {
        m_frames.push_back(QueuedFrame{mediaIndex, frame});
        m_totalBytes += frame.size();
    }
    return 0;
}

void CFrameQueue::walk(std::vector<QueuedFrame>& frames, const FrameProc& proc) {
    if (proc.empty()) return;
    for (QueuedFrame& q : frames) proc(q.mediaIndex, q.frame);
}

void CFrameQueue::peek(const FrameProc& proc) {
    std::vector<QueuedFrame> snapshot;
    {
        Ostrel::CGuard g(m_mutex);
        if (m_frames.empty()) return;
        // The walk runs unlocked over copies (sharing the packets), so a trim or an
        // empty cache meanwhile cannot invalidate it.
        snapshot = m_frames;
    }
    walk(snapshot, proc);
    Ostrel::CGuard g(m_mutex);
    CV_LOG(LOG_INFO, "[%p], peek frame queue, frames: %d, frame total bytes: %" PRIu64 " \n",
           static_cast<void*>(this), static_cast<int>(m_frames.size()), m_totalBytes);
}

void CFrameQueue::getFrames(const FrameProc& proc) {
    std::vector<QueuedFrame> taken;
    uint64_t bytes;
    {
        Ostrel::CGuard g(m_mutex);
        if (m_frames.empty()) return;
        // Taken out whole before the walk: a frame put during the walk stays for the
        // next call instead of being dropped unseen by the emptying.
        taken.swap(m_frames);
        bytes = m_totalBytes;
        m_totalBytes = 0;
        m_keyFrameSeen = 0;
    }
    walk(taken, proc);
    CV_LOG(LOG_INFO, "[%p], peek frame queue, frames: %d, frame total bytes: %" PRIu64 " \n",
           static_cast<void*>(this), static_cast<int>(taken.size()), bytes);
}

unsigned int CFrameQueue::frameCount() const {
    Ostrel::CGuard g(m_mutex);
    return static_cast<unsigned int>(m_frames.size());
}

uint64_t CFrameQueue::totalBytes() const {
    Ostrel::CGuard g(m_mutex);
    return m_totalBytes;
}

}  // namespace Corvalent
}  // namespace Norvi
