#pragma once
// Pieces both stream separators share: the RTSP keywords that begin a text
// message, its Content-Length, and the reset of frame slots.
#include <cstddef>
#include <vector>

#include "Corvalent/Protocol/StreamSeparator.h"

namespace Norvi {
namespace Corvalent {
namespace separator {

// 1 when an RTSP keyword (any letter case) begins at p, 0 when the avail bytes
// there are the start of one (more bytes decide), -1 when none can begin there.
int keywordAt(const unsigned char* p, unsigned int avail);

// Content-Length of the message head [head, head + headLen): 0 without the
// header, -1 (logged for self) when it does not read as a non-negative number.
int contentLength(const void* self, const char* head, unsigned int headLen);

bool slotUsed(const IStreamSeparator::SeparatorFrame& f);
// Empties the slot's frame and marks channel and length unset.
void resetSlot(IStreamSeparator::SeparatorFrame& f);

// Byte blocks of the copies a separator hands out, taken back once nobody
// else holds them, so a steady stream of copies allocates nothing. A block
// taken again reads as new (size 0, every attribute and the extra data
// cleared). Bounded in count and bytes; one thread at a time, like the
// separator that owns it.
class BlockPool {
public:
    static constexpr size_t kMaxBlocks = 64;
    static constexpr size_t kMaxBytes = 4u * 1048576u;

    BlockPool();
    // resetSlot, keeping the slot's block when the slot held the only reference.
    void reclaim(IStreamSeparator::SeparatorFrame& f);
    // A block with room for capacity bytes: a kept one that fits without
    // wasting much, else a new one (invalid without memory).
    Lumivo::CMediaFrame take(unsigned int capacity);
    size_t blocks() const { return m_free.size(); }

private:
    std::vector<Lumivo::CMediaFrame> m_free;
    size_t m_bytes = 0;
};

} // namespace separator
} // namespace Corvalent
} // namespace Norvi
