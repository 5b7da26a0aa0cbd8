/*
 * Collects the packets of one frame as queue entries pointing into the batch's own deques, and
 * shares each batch between pool, filler and buffer by a reference count. The path is take(), the
 * add calls, then put(), which queues the batch and parks it in a slot at once. It is filled again
 * only when its count is back to 1.
 */
#include "Media/Transformat/PacketBatch.h"

#include <new>

namespace Norvi {
namespace Corvalent {

namespace {
const CMediaFrame& emptyFrame() {
    static const CMediaFrame empty;
    return empty;
}
} // namespace

CMediaFrame& CPacketBatch::nextFrame() {
    // Growing a deque at its end leaves earlier elements in place, so pointers already in entries
    // stay valid.
    if (m_frameCount == m_frames.size()) m_frames.emplace_back();
    return m_frames[m_frameCount++];
}

void CPacketBatch::addSideData(Lumivo::CMediaFrame& head, unsigned int attr) {
    CMediaFrame& h = nextFrame();
    h = CMediaFrame(static_cast<void*>(&head));
    entries.push_back(Quorvane::MediaBatchEntry{&h, h.size(), 0, attr, false});
}

CFrameInfo& CPacketBatch::addFrameInfo() {
    if (m_infoCount == m_infos.size()) m_infos.emplace_back();
    CFrameInfo& info = m_infos[m_infoCount++];
    info.record() = CFrameInfo::Record();
    entries.push_back(Quorvane::MediaBatchEntry{&info, sizeof(CFrameInfo::Record), 0, 0, true});
    return info;
}

void CPacketBatch::addMedia(const CMediaFrame& packet, unsigned int attr) {
    CMediaFrame& out = nextFrame();
    out = packet;
    entries.push_back(Quorvane::MediaBatchEntry{&out, out.size(), 1, attr, false});
}

void CPacketBatch::clear() {
    entries.clear();
    m_frameCount = 0;
    m_infoCount = 0;
}

void CPacketBatch::Release() {
    // Must come before unref(), after which the batch may be deleted or filled by another thread.
    for (size_t i = 0; i < m_frameCount; ++i) m_frames[i] = emptyFrame();
    unref();
}

void CPacketBatch::unref() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CPacketBatchPool::~CPacketBatchPool() {
    for (auto& slot : m_slots)
        if (CPacketBatch* b = slot.exchange(nullptr, std::memory_order_acq_rel)) b->unref();
}

CPacketBatch* CPacketBatchPool::take() {
    (void)emptyFrame();  // made here, not first on a sender's thread
    for (auto& slot : m_slots) {
        CPacketBatch* b = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (!b) continue;
        // Held here now: nobody else reuses or frees it meanwhile.
        if (b->m_refs.load(std::memory_order_acquire) == 1) {
            b->clear();
            return b;
        }
        CPacketBatch* none = nullptr;
        // Still queued, so it goes back; if another thread filled the slot meanwhile, give() tries
        // the others.
        if (!slot.compare_exchange_strong(none, b, std::memory_order_acq_rel)) give(b);
    }
    return new (std::nothrow) CPacketBatch;
}

void CPacketBatchPool::put(CPacketBatch* batch, Quorvane::CMediaBuffer* buffer) {
    if (!batch) return;
    if (buffer && !batch->empty()) {
        // Counted before PutBatch, because a sender may release the batch before that call
        // returns.
        batch->m_refs.fetch_add(1, std::memory_order_relaxed);
        buffer->PutBatch(batch);
    }
    give(batch);
}

void CPacketBatchPool::give(CPacketBatch* batch) {
    for (auto& slot : m_slots) {
        CPacketBatch* none = nullptr;
        if (slot.compare_exchange_strong(none, batch, std::memory_order_acq_rel)) return;
    }
    // With every slot taken, the batch ends here or at the buffer's Release().
    batch->unref();
}

} // namespace Corvalent
} // namespace Norvi
