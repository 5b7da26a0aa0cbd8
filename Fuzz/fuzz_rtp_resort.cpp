// The RTP re-sorting window under any order of sequence numbers. The first
// byte picks the window size; each following pair is a step from the last
// number sent (signed, so late, duplicate, wrapped and far numbers all come),
// an odd byte now and then a packet without an RTP header. Checks: what comes
// out since the last restart is strictly ascending (16-bit, across the wrap),
// each record's number is its packet's own, and the window never holds more
// than its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Transport/RtpResort.h"

using namespace Norvi::Corvalent;
using corvalent_fuzz::check;

namespace {

ResortPacket makePacket(uint16_t seq, unsigned int len) {
    ResortPacket p;
    p.packet = CMediaFrame(len ? len : 1, CMediaFrame::packetMemory);
    p.packet.resize(len);
    unsigned char* b = p.packet.getBuffer();
    if (len) std::memset(b, 0, len);
    if (len >= 4) {
        b[0] = 0x80;
        b[2] = static_cast<unsigned char>(seq >> 8);
        b[3] = static_cast<unsigned char>(seq);
    }
    p.size = len;
    return p;
}

struct Checker {
    bool haveLast = false;
    uint16_t last = 0;
    void delivered(const ResortPacket& o) {
        uint16_t s = 0;
        check(CRtpResort::sequenceOf(o, s));
        check(s == o.seq);
        if (haveLast) {
            const uint16_t step = static_cast<uint16_t>(s - last);
            check(step >= 1 && step < 32768);
        }
        haveLast = true;
        last = s;
    }
    void gaveUp() {
        if (haveLast) ++last;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int n = 1 + data[0] % 64;
    CRtpResort* r = CRtpResort::create(n);
    check(r != nullptr);
    Checker c;
    uint16_t seq = 1000;
    for (size_t i = 1; i + 1 < size; i += 2) {
        const int8_t step = static_cast<int8_t>(data[i]);
        const unsigned int len = (data[i + 1] & 0x0F) == 0x0F ? (data[i + 1] >> 4) : 12 + (data[i + 1] >> 4);
        seq = static_cast<uint16_t>(seq + (step == -128 ? 30000 : step));
        ResortPacket p = makePacket(seq, len);
        const bool passed = r->checkPacket(p);
        int state = 1;
        if (passed) {
            ResortPacket q = p;
            q.seq = seq;
            c.delivered(q);
            state = 0;  // what waited behind it may be in order now
        } else {
            r->putPacket(p, state);
            check(state == 0 || state == 1 || state == 2);
        }
        if (state != 1) {
            ResortPacket o;
            std::vector<ResortPacket> out;
            while (r->getPacket(o, state == 2)) {
                out.push_back(o);
                o = ResortPacket();
            }
            for (size_t k = 0; k < out.size(); ++k) {
                // A flush ends with the out-of-range packet that restarts the window.
                if (state == 2 && k + 1 == out.size() && out[k].size) c.haveLast = false;
                if (out[k].size == 0) {
                    c.gaveUp();
                } else {
                    c.delivered(out[k]);
                }
            }
            if (state == 2) c.haveLast = false;  // a new expected number follows
        }
        check(r->held() <= n + 1);
    }
    delete r;
    return 0;
}
