#pragma once
// Pieces of the retransmission store that need no lock and no log: the ring of
// stored frames, the interleaved-packet walk, and the sizing and sequence
// rules. Each rule lives in one function stated at its declaration.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvalent/Util/MediaFrame.h"

namespace Norvi {
namespace Corvalent {

// One stored frame. Empty: first sequence -1, count 0, channel -1, no frame.
struct NackFrameSlot {
    int32_t firstSeq = -1;
    int32_t packetCount = 0;
    int32_t channel = -1;
    CMediaFrame frame;  // shares the sent packet
};

// The frame covers firstSeq .. firstSeq + count - 1 modulo 65536, so a frame
// that wraps past 65535 covers 0, 1, ... as well.
inline bool nackSlotHolds(int32_t firstSeq, int32_t count, uint16_t seq) {
    if (firstSeq < 0 || count <= 0) return false;
    const uint16_t offset = static_cast<uint16_t>(seq - static_cast<uint16_t>(firstSeq));
    return offset < count;
}

// Frames to keep for a stream of width x height at fps frames per second:
// fps clamped to 1..60 (below 1 reads as 25); about 2 s up to 1920 x 1080,
// 1.5 s (truncated) up to 2688 x 1520, 1 s above. 0 for no picture.
int nackRingFrames(int64_t width, int64_t height, int64_t& fps);

// Walks a frame laid out as '$', channel, u16 big-endian length, packet, ...
// A head or packet running past the frame's end stops the walk as malformed.
class InterleavedWalk {
public:
    enum Step { packet, end, malformed };
    static constexpr size_t kHeadLen = 4;
    static constexpr uint8_t kMagic = '$';

    InterleavedWalk(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}
    // The next packet: whole is its 4-byte head and rtp, wholeLen = 4 + rtpLen.
    Step next();
    const uint8_t* whole() const { return m_data + m_at; }
    size_t wholeLen() const { return kHeadLen + m_rtpLen; }
    const uint8_t* rtp() const { return m_data + m_at + kHeadLen; }
    size_t rtpLen() const { return m_rtpLen; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    size_t m_at = 0;
    size_t m_rtpLen = 0;
};

// A ring of whole frames with absolute indexes: oldestIndex counts frames
// ever removed, endIndex frames ever added; at(i) takes an absolute index in
// [oldestIndex, endIndex). Not thread-safe: its owner locks.
class CircularQueue {
public:
    explicit CircularQueue(int capacity);

    void push(const NackFrameSlot& slot);  // the caller pops first when full
    void pop();
    void clear();
    bool full() const { return m_count == m_capacity; }
    bool empty() const { return m_count == 0; }
    int size() const { return m_count; }
    int capacity() const { return m_capacity; }
    const NackFrameSlot& front() const { return m_slots[static_cast<size_t>(m_head)]; }
    const NackFrameSlot& back() const {
        return m_slots[static_cast<size_t>((m_tail + m_capacity - 1) % m_capacity)];
    }
    int64_t oldestIndex() const { return m_oldest; }
    int64_t endIndex() const { return m_end; }
    const NackFrameSlot& at(int64_t index) const {
        return m_slots[static_cast<size_t>((index - m_oldest + m_head) % m_capacity)];
    }

private:
    std::vector<NackFrameSlot> m_slots;
    int m_capacity;
    int m_head = 0;
    int m_tail = 0;
    int m_count = 0;
    int64_t m_oldest = 0;
    int64_t m_end = 0;
};

} // namespace Corvalent
} // namespace Norvi
