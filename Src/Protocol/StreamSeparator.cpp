// The stream separator base: its receive state, shared by pointer so it can be
// handed from one separator to the next, and the bodies every separator shares.
#include <new>

#include "Corvalent/Protocol/StreamSeparator.h"
#include "Corvalent/Util/ErrorCode.h"
#include "Corvalent/Util/PrintLog.h"
#include "Util/ReservedSlotBodies.h"
#include "Ostrel/Error.h"

namespace Norvi {
namespace Corvalent {

IStreamSeparator::SeparatorFrame::SeparatorFrame() : channel(kUnset), length(kUnset) {}

// A failed allocation is only logged here. getBuffer and getFrames test the pointers again and
// return null, so an object in this state can still be called.
IStreamSeparator::SeparatorStatus::SeparatorStatus()
    : m_buffer(kInitialBufferSize), m_frames(new (std::nothrow) SeparatorFrame[kInitialFrameCapacity]) {
    if (!m_buffer.getBuffer() || !m_frames) {
        CV_LOG(LOG_ERR, "[%p], buffer invalid, buffer:%p, packet:%p \n", static_cast<void*>(this),
               static_cast<void*>(m_buffer.getBuffer()), static_cast<void*>(m_frames.get()));
    }
}

IStreamSeparator::SeparatorStatus::~SeparatorStatus() = default;

// m_status may be null when memory runs out, which is why the accessors check it first.
IStreamSeparator::IStreamSeparator() : m_status(new (std::nothrow) SeparatorStatus) {}

IStreamSeparator::~IStreamSeparator() = default;

// Gives the place where the next received bytes go. With 1000 of 4096 bytes filled, it returns
// data + 1000 and 3096 free. A full buffer is reported like a missing one: null and 0. m_recv_len
// is not advanced here.
unsigned char* IStreamSeparator::getBuffer(int& freeLength) {
    SeparatorStatus* st = m_status.get();
    unsigned char* data = st ? st->m_buffer.getBuffer() : nullptr;
    // The buffer may be smaller than the size recorded when its memory could not be had.
    if (st && data && st->m_recv_len < st->m_buf_size && st->m_buf_size <= st->m_buffer.capacity()) {
        freeLength = static_cast<int>(st->m_buf_size - st->m_recv_len);
        return data + st->m_recv_len;
    }
    freeLength = 0;
    CV_LOG(LOG_ERR, "[%p], m_recv_len:%u is larger than %u, or buffer invalid:%p \n", static_cast<void*>(this),
           st ? st->m_recv_len : 0u, st ? st->m_buf_size : 0u, static_cast<void*>(data));
    return nullptr;
}

// The array belongs to the shared status, so the pointer must not be freed or kept beyond the
// status's life.
IStreamSeparator::SeparatorFrame* IStreamSeparator::getFrames(int& count) {
    SeparatorStatus* st = m_status.get();
    if (!st || !st->m_frames) {
        count = 0;
        return nullptr;
    }
    count = st->m_frame_count;
    return st->m_frames.get();
}

bool IStreamSeparator::isBufferEmpty() { return true; }
void IStreamSeparator::setDynMem(DynMemPolicy) {}
void IStreamSeparator::setMemSize(unsigned int) {}
void IStreamSeparator::setSeparateSize(unsigned int) {}
int IStreamSeparator::getStatisticalInfo(StatisticalInfo&) { return -1; }
CORVALENT_REV_SLOTS_25(CORVALENT_REV_DEFINE, IStreamSeparator)

Memory::TSharedPtr<IStreamSeparator::SeparatorStatus> IStreamSeparator::getStatus() { return m_status; }

// Shares the given status rather than duplicating it: afterwards both separators work on the same
// buffer and frames. A null status is refused and the current one kept. Pointers obtained earlier
// may dangle once the old status loses its last holder.
int IStreamSeparator::copyStatus(const Memory::TSharedPtr<SeparatorStatus>& status) {
    if (!status) {
        CV_LOG(LOG_ERR, "[%p], invalid parameter. \n", static_cast<void*>(this));
        return -1;
    }
    m_status = status;
    return 0;
}

} // namespace Corvalent
} // namespace Norvi
