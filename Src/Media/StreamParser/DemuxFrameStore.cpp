// Frame stores of the demultiplexers.
#include "Media/StreamParser/DemuxFrameStore.h"

#include <cstring>

namespace Norvi {
namespace Corvalent {

uint8_t* DemuxFrameStore::data() const {
    uint8_t* p = m_block.getBuffer();
    return p ? p + m_head : nullptr;
}

// The block's size less head and tail room. It is 0 while there is no block or the two rooms alone
// exceed it, and is capped at the largest int.
int DemuxFrameStore::capacity() const {
    const unsigned int cap = m_block.capacity();
    if (!m_block.valid() || cap < m_head + m_tail) return 0;
    const unsigned int n = cap - m_head - m_tail;
    return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n);
}

// The sum is made in 64 bits, so a size past 32 bits is refused instead of wrapping. The old block
// stays until the new one is complete, which leaves a failed call without effect on it.
bool DemuxFrameStore::replace(int keep, unsigned int frameBytes) {
    const unsigned long long want = static_cast<unsigned long long>(frameBytes) + m_head + m_tail;
    if (want > 0xFFFFFFFFull) return false;
    Lumivo::CMediaFrame fresh;
    if (m_source) {
        if (!m_source->takeBlock(fresh, static_cast<unsigned int>(want))) return false;
    } else {
        fresh = Lumivo::CMediaFrame(static_cast<unsigned int>(want));
    }
    if (!fresh.valid() || fresh.capacity() < want) return false;
    if (keep > 0 && m_block.valid()) std::memcpy(fresh.getBuffer() + m_head, data(), static_cast<size_t>(keep));
    m_block = std::move(fresh);
    return true;
}

bool DemuxFrameStore::open(DemuxBlockSource* source, uint32_t codec, bool key, int len) {
    m_source = source;
    if (len < 0) len = 0;
    m_head = source ? source->headRoom(codec, key) : 0;
    // Both rooms are set before the test below, because capacity() measures the held block with
    // them.
    m_tail = source ? source->tailRoom() : 0;
    // A block not handed out is used again when the frame fits.
    if (m_block.valid() && capacity() >= len) return true;
    return replace(0, static_cast<unsigned int>(len));
}

bool DemuxFrameStore::grow(int keep, int need, int maxBytes) {
    if (need <= capacity()) return true;
    if (need > maxBytes || keep < 0 || keep > need) return false;
    // Twice the size, so a frame that keeps growing moves a few times only.
    const long long twice = static_cast<long long>(capacity()) * 2;
    // With 1000 bytes of capacity, a need of 1500 gives 2000 and a need of 3000 gives 3000;
    // maxBytes caps the doubling.
    const long long size = twice > need ? (twice < maxBytes ? twice : maxBytes) : need;
    return replace(keep, static_cast<unsigned int>(size));
}

bool DemuxFrameStore::handOut(int len, Lumivo::CMediaFrame& block, unsigned int& offset) {
    if (!m_block.valid() || len < 0 || len > capacity()) return false;
    offset = m_head;
    block = std::move(m_block);
    // An empty block makes the next open() fetch a new one.
    m_block = Lumivo::CMediaFrame();
    return true;
}

} // namespace Corvalent
} // namespace Norvi
