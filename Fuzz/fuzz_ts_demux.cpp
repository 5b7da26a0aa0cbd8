// TS demultiplexer: the input in 188-byte packets, as the TS stream decoder
// feeds them (a packet that completes a frame is put again) and as TS over RTP
// does (the last packet flagged).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Media/StreamParser/Ts2Frame.h"

using Norvi::Corvalent::CTs2Frame;

namespace {

void take(CTs2Frame& d, std::vector<uint8_t>& buf) {
    int len = d.GetFrameLen();
    if (len < 0) return;
    buf.resize(size_t(len) + 1);
    unsigned char loss = 0;
    d.GetFrame(buf.data(), &loss);
    (void)d.GetFramePts();
    (void)d.GetFrameType();
    (void)d.GetHeight();
    d.ClearFrame();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf;
    for (int pass = 0; pass < 2; ++pass) {
        CTs2Frame d;
        uint8_t pkt[188];
        for (size_t off = 0; off + 188 <= size; off += 188) {
            std::memcpy(pkt, data + off, 188);
            bool last = pass == 1 && off + 376 > size;
            int r = d.PutPacket(pkt, 188, last ? 1 : 0);
            if (r == 2) {
                take(d, buf);
                r = d.PutPacket(pkt, 188, last ? 1 : 0);
            }
            if (r == 1) take(d, buf);
        }
        for (int guard = 0; guard < 4 && d.FlushFrame() == 1; ++guard) take(d, buf);
    }
    return 0;
}
