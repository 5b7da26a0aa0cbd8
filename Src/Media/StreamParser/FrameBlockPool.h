#pragma once
// The output blocks a receive decoder hands its frames out in, reused once
// every consumer has let go of them.
//
// Thread contract: take() and takeBlock() are called by the decoder's own thread only; the
// frames it fills may be let go on any thread (useCount's acquire load sees
// every write of a block's last other holder before the block is reused).
#include "Corvalent/Util/MediaFrame.h"
#include "Lumivo/MediaFrame.h"

namespace Norvi {
namespace Corvalent {

template <int N>
class TFrameBlockPool {
public:
    // Points out at a block of len bytes that nobody else holds: the smallest
    // kept one that fits, else a new one (with some room above len, so that
    // slightly larger frames fit later) in place of a free or too small slot,
    // else of the oldest held one, whose holder keeps it alive by itself.
    // A frame still held is never rewritten; a reused block reads as new (no
    // attributes, no extra data). False, with out left empty, when memory runs out.
    bool take(CMediaFrame& out, unsigned int len) {
        out.clear();  // out's own block may be the one to reuse
        Lumivo::CMediaFrame* b = pick(len);
        if (!b) return false;
        b->resize(len);
        out.setPacket(*b);
        return true;
    }
    // The same as a frame-library block of capacity at least len (its size
    // left as it was), for a writer that fills it before it becomes a frame.
    bool takeBlock(Lumivo::CMediaFrame& out, unsigned int len) {
        out = Lumivo::CMediaFrame();
        Lumivo::CMediaFrame* b = pick(len);
        if (!b) return false;
        out = *b;
        return true;
    }

private:
    Lumivo::CMediaFrame* pick(unsigned int len) {
        int best = -1;
        for (int i = 0; i < N; ++i) {
            const Lumivo::CMediaFrame& b = m_blocks[i];
            if (b.valid() && b.useCount() == 1 && b.capacity() >= len &&
                (best < 0 || b.capacity() < m_blocks[best].capacity()))
                best = i;
        }
        if (best < 0) {
            for (int i = 0; i < N && best < 0; ++i)
                if (!m_blocks[i].valid() || m_blocks[i].useCount() == 1) best = i;
            if (best < 0) {
                best = m_next;
                m_next = (m_next + 1) % N;
            }
            const unsigned long long room = static_cast<unsigned long long>(len) + len / 4;
            Lumivo::CMediaFrame fresh(room > 0xFFFFFFFFull ? len : static_cast<unsigned int>(room));
            if (!fresh.getBuffer() || fresh.capacity() < len) return nullptr;
            m_blocks[best] = std::move(fresh);
        } else {
            m_blocks[best].clearAttributes();
            m_blocks[best].setExtraData(nullptr, 0);
        }
        return &m_blocks[best];
    }

    Lumivo::CMediaFrame m_blocks[N];
    int m_next = 0;
};

} // namespace Corvalent
} // namespace Norvi
