#pragma once
// Where a demultiplexer gathers the bytes of one stream's frame: a block of
// the frame library, with room kept in front of the frame for a header its
// taker writes and behind it for a trailer. A taker with a block source gets
// each frame as the very block it was gathered into, so the payload is
// copied once, from the packets into the block; without a source the store
// keeps one block of its own and the frame is copied out of it.
//
// Thread contract: none inside. The demultiplexer's owner thread makes every
// call, the source's included.
#include <cstdint>

#include "Lumivo/MediaFrame.h"

namespace Norvi {
namespace Corvalent {

// The taker's side: its output blocks and the room its frames need.
class DemuxBlockSource {
public:
    // A block of capacity at least len that nobody else holds, attributes
    // cleared; false without memory.
    virtual bool takeBlock(Lumivo::CMediaFrame& block, unsigned int len) = 0;
    // Bytes to keep free in front of a frame of the codec (key: the frame is
    // likely a key frame, whose header may be longer) and behind every frame.
    // A guess that turns out wrong costs the taker a move, nothing else.
    virtual unsigned int headRoom(uint32_t codec, bool key) = 0;
    virtual unsigned int tailRoom() = 0;

protected:
    ~DemuxBlockSource() = default;
};

class DemuxFrameStore {
public:
    // The frame's bytes start here; null before the first block.
    uint8_t* data() const;
    // Frame bytes that fit in the block (head and tail room left out).
    int capacity() const;
    // Ready for a new frame of the codec, room for at least len bytes. With
    // a source, head and tail room are asked for anew. False without memory.
    bool open(DemuxBlockSource* source, uint32_t codec, bool key, int len);
    // Room for need frame bytes (need up to maxBytes), the first keep bytes
    // gathered moving along when the block has to be replaced. False past
    // maxBytes or without memory; the store is unchanged then.
    bool grow(int keep, int need, int maxBytes);
    // Hands the block out, the frame of len bytes at offset in it, and lets
    // go of it: the next frame is gathered into a block of its own. False
    // when there is none (or len does not lie in it).
    bool handOut(int len, Lumivo::CMediaFrame& block, unsigned int& offset);

private:
    bool replace(int keep, unsigned int frameBytes);

    Lumivo::CMediaFrame m_block;
    DemuxBlockSource* m_source = nullptr;
    unsigned int m_head = 0;
    unsigned int m_tail = 0;
};

} // namespace Corvalent
} // namespace Norvi
