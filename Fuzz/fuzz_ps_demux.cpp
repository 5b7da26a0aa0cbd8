// PS demultiplexer: the input as one PS unit (as PS over RTP brings it), as
// the units between its pack headers, the same units in pieces cut where the
// input's bytes say (which must give exactly the frames of the whole units,
// also when taken as the blocks they were gathered into), and as a byte
// stream read in pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Media/StreamParser/FrameBlockPool.h"
#include "Media/StreamParser/Ps2Frame.h"

using Norvi::Corvalent::CPs2Frame;
using corvalent_fuzz::check;

namespace {

const bool kQuiet = corvalent_fuzz::quiet();

class Blocks : public Norvi::Corvalent::DemuxBlockSource {
public:
    bool takeBlock(Norvi::Lumivo::CMediaFrame& block, unsigned int len) override { return m_pool.takeBlock(block, len); }
    unsigned int headRoom(uint32_t, bool key) override { return key ? 44 : 32; }
    unsigned int tailRoom() override { return 8; }

private:
    Norvi::Corvalent::TFrameBlockPool<4> m_pool;
};

// A unit's result and frames, flattened for comparison.
std::vector<uint8_t> outcome(CPs2Frame& d, int result, bool blocks) {
    std::vector<uint8_t> o = {uint8_t(result + 1)};
    if (result != 1) return o;
    for (int guard = 0; guard < 4; ++guard) {
        const int len = d.GetFrameLen();
        check(len >= 0);
        const uint64_t pts = d.GetFramePts();
        const uint32_t head[5] = {uint32_t(len), d.GetEncType(), d.GetFrameType(), uint32_t(pts), uint32_t(pts >> 32)};
        o.insert(o.end(), reinterpret_cast<const uint8_t*>(head), reinterpret_cast<const uint8_t*>(head + 5));
        const size_t at = o.size();
        o.resize(at + size_t(len));
        if (blocks && len > 0) {
            Norvi::Lumivo::CMediaFrame block;
            unsigned int room = 0;
            check(d.TakeFrame(block, room) == len && uint64_t(room) + uint64_t(len) + 8 <= block.capacity());
            std::memcpy(o.data() + at, block.getBuffer() + room, size_t(len));
        } else if (len > 0) {
            check(d.GetFrame(o.data() + at) == len);
        }
        d.ClearFrame();
        if (d.NextFrame() != 1) break;
    }
    return o;
}

void takeAll(CPs2Frame& d, std::vector<uint8_t>& buf) {
    do {
        int len = d.GetFrameLen();
        if (len < 0) return;
        buf.resize(size_t(len) + 1);
        unsigned char byte = 0;
        d.GetFrame(buf.data(), &byte);
        (void)d.GetFramePts();
        (void)d.GetFrameType();
        (void)d.GetWidth();
        d.ClearFrame();
    } while (d.NextFrame() == 1);
}

void takeStream(CPs2Frame& d, std::vector<uint8_t>& buf, bool end) {
    for (int guard = 0; guard < 100000; ++guard) {
        int r = d.ReadFrame(end);
        if (r == 0) return;
        if (r < 0) continue;
        int len = d.GetFrameLen();
        buf.resize(size_t(len > 0 ? len : 0) + 1);
        d.GetFrame(buf.data());
        (void)d.GetFramePts();
        d.ClearFrame();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    std::vector<uint8_t> buf;
    {
        CPs2Frame d;
        if (d.PutPacket(data, int(size), 1) == 1) takeAll(d, buf);
    }
    {
        CPs2Frame d;
        size_t start = 0;
        for (size_t i = 1; i + 4 <= size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xBA) {
                if (d.PutPacket(data + start, int(i - start), 1) == 1) takeAll(d, buf);
                start = i;
            }
        }
        if (start < size && d.PutPacket(data + start, int(size - start), 1) == 1) takeAll(d, buf);
    }
    if (size > 0) {
        // Whole units beside the same units in pieces: a piece ends after
        // each byte whose low bits are zero (the first byte sets how many).
        Blocks blocks;
        CPs2Frame whole, pieces;
        const bool withBlocks = data[0] & 0x80;
        if (withBlocks) pieces.SetBlockSource(&blocks);
        const unsigned mask = (data[0] & 7u) == 7u ? 0u : (1u << (data[0] & 7u)) - 1u;
        size_t start = 0;
        for (size_t i = 1; i <= size; ++i) {
            const bool end = i == size || (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
                                           data[i + 3] == 0xBA);
            if (!end) continue;
            const int r = whole.PutPacket(data + start, int(i - start), 1);
            const std::vector<uint8_t> a = outcome(whole, r, false);
            pieces.BeginUnit();
            size_t from = start;
            for (size_t k = start; k < i; ++k) {
                if ((data[k] & mask) != 0) continue;
                pieces.PutUnitPiece(data + from, int(k + 1 - from));
                from = k + 1;
            }
            pieces.PutUnitPiece(data + from, int(i - from));
            const std::vector<uint8_t> b = outcome(pieces, pieces.EndUnit(), withBlocks);
            check(a == b);
            start = i;
        }
    }
    if (size > 0) {
        CPs2Frame d;
        size_t piece = 1 + size_t(data[0]) * 13;
        for (size_t off = 0; off < size; off += piece) {
            size_t n = size - off < piece ? size - off : piece;
            d.PutStream(data + off, int(n));
            takeStream(d, buf, false);
        }
        takeStream(d, buf, true);
    }
    return 0;
}
