/*
 * Sizes and keeps a ring of sent frames and splits a frame into its interleaved packets. Each push
 * advances the end index and each removal the oldest index, so an absolute index names the same
 * frame for as long as it is stored.
 */
#include "Protocol/Nack/NackStore.h"

#include "Util/ByteIO.h"

namespace Norvi {
namespace Corvalent {

int nackRingFrames(int64_t width, int64_t height, int64_t& fps) {
    if (width < 1 || height < 1) return 0;
    if (fps < 1) fps = 25;
    if (fps > 60) fps = 60;
    const int64_t pixels = width * height;  // both come from a 32-bit parameter set field
    // At 25 fps the three tiers give 50, 37 (75 / 2 truncated) and 25 frames.
    if (pixels <= 1920 * 1080) return static_cast<int>(2 * fps);
    if (pixels <= 2688 * 1520) return static_cast<int>(fps * 3 / 2);
    return static_cast<int>(fps);
}

InterleavedWalk::Step InterleavedWalk::next() {
    if (m_pos >= m_size) return end;
    if (m_size - m_pos < kHeadLen || m_data[m_pos] != kMagic) return malformed;
    const size_t len = loadBe16(m_data + m_pos + 2);
    if (len > m_size - m_pos - kHeadLen) return malformed;
    // Members change only once the packet is known to fit, so after end or malformed the accessors
    // still describe the last packet found.
    m_at = m_pos;
    m_rtpLen = len;
    m_pos += kHeadLen + len;
    return packet;
}

CircularQueue::CircularQueue(int capacity) : m_slots(static_cast<size_t>(capacity > 0 ? capacity : 1)),
                                             m_capacity(capacity > 0 ? capacity : 1) {}

void CircularQueue::push(const NackFrameSlot& slot) {
    if (full()) pop();
    m_slots[static_cast<size_t>(m_tail)] = slot;
    ++m_count;
    m_tail = (m_tail + 1) % m_capacity;
    ++m_end;
}

void CircularQueue::pop() {
    if (empty()) return;
    m_slots[static_cast<size_t>(m_head)] = NackFrameSlot();  // lets the frame's packet go
    --m_count;
    m_head = (m_head + 1) % m_capacity;
    ++m_oldest;
}

void CircularQueue::clear() {
    while (!empty()) pop();
    m_head = m_tail = 0;
    m_oldest = m_end;
}

} // namespace Corvalent
} // namespace Norvi
