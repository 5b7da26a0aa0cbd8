#pragma once
// A frame-block source for the demultiplexers, as the receive decoder is one:
// reused blocks of a pool, head room by kind of frame. It notes the memory of
// every block it gave, so a test can tell that a frame came out in the very
// block it was gathered into, at the room left for it.
#include <algorithm>
#include <vector>

#include "Media/StreamParser/DemuxFrameStore.h"
#include "Media/StreamParser/FrameBlockPool.h"
#include "Media/StreamParser/TsDemuxEs.h"

namespace corvalent_test {

class DemuxBlocks : public Norvi::Corvalent::DemuxBlockSource {
public:
    static constexpr unsigned int kKeyRoom = 44, kOtherRoom = 28, kAudioRoom = 36, kTail = 8;

    bool takeBlock(Norvi::Lumivo::CMediaFrame& block, unsigned int len) override {
        if (!m_pool.takeBlock(block, len)) return false;
        if (!gave(block.getBuffer())) m_given.push_back(block.getBuffer());
        return true;
    }
    unsigned int headRoom(uint32_t codec, bool key) override {
        if (!Norvi::Corvalent::demuxCodecIsVideo(codec)) return kAudioRoom;
        return key ? kKeyRoom : kOtherRoom;
    }
    unsigned int tailRoom() override { return kTail; }

    bool gave(const unsigned char* memory) const {
        return std::find(m_given.begin(), m_given.end(), memory) != m_given.end();
    }
    size_t blocksMade() const { return m_given.size(); }

private:
    Norvi::Corvalent::TFrameBlockPool<4> m_pool;
    std::vector<const unsigned char*> m_given;
};

} // namespace corvalent_test
