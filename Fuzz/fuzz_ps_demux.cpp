// PS demultiplexer: the input as one PS unit (as PS over RTP brings it), as
// the units between its pack headers, and as a byte stream read in pieces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Media/StreamParser/Ps2Frame.h"

using Norvi::Corvalent::CPs2Frame;

namespace {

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
