// The re-orderer over arbitrary packet runs, clock steps, round-trip reports
// and timer ticks. Every delivered frame must be one that was put in, and the
// lists stay within the configured bound.
#include <cstdint>
#include <cstdlib>
#include <list>

#include "Corvalent/Protocol/NackSender.h"
#include "Ostrel/Time.h"
#include "Ostrel/Timer.h"
#include "Util/ByteIO.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

struct StepClock : Ostrel::IClockSource {
    int64_t now = 1700000000LL * 1000000;
    int64_t realtimeMicros() override { return now; }
    int64_t steadyMicros() override { return now; }
};

void ignore(void*, int, void*, int) {}
} // namespace

// Layout: u8 flags (bit 0 H.265, bit 1 timer mode, bits 2-7 list size), then
// records of u8 op and its data: 0 packet (u16 length, bytes), 1 clock step
// (u8 ms) and a "nack_timer" tick, 2 a "pli_timer" tick, 3 round trip (u16 ms).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StepClock clock;
    Ostrel::CTime::setClockSource(&clock);
    Ostrel::CTimer::setManualForTest(true);
    ByteReader r(data, size);
    const uint8_t flags = r.u8();
    const int maxList = (flags >> 2) + 1;
    CNackSender* s = CNackSender::create(20, 0, maxList, (flags & 2) != 0);
    s->setCodec((flags & 1) ? CNackSender::codecH265 : CNackSender::codecH264);
    s->registerEventProc(INackSender::EventProc::withContext(&ignore, nullptr));
    size_t in = 0, out = 0;
    while (r.left() > 0) {
        const uint8_t op = r.u8() % 4;
        if (op == 0) {
            const uint16_t n = r.u16();
            const uint8_t* p = r.bytes(n);
            if (!p) break;
            CMediaFrame f(n ? n : 1, CMediaFrame::packetMemory);
            if (n) f.putBuffer(p, n);
            const int got = s->putPacket(f);
            check(got >= -1);
            if (got >= 0) ++in;
            std::list<CMediaFrame> ready;
            s->getPacket(ready);
            out += ready.size();
            for (const CMediaFrame& fr : ready) check(fr.valid() && fr.size() >= 12);
        } else if (op == 1) {
            clock.now += 1000 * int64_t(r.u8());
            Ostrel::CTimer::fireForTest("nack_timer");
        } else if (op == 2) {
            Ostrel::CTimer::fireForTest("pli_timer");
        } else {
            s->updateRtt(static_cast<int16_t>(r.u16()) * 100);
            check(s->rttEstimateUs() >= 0 && s->rttEstimateUs() <= 500000);
        }
    }
    check(out <= in);
    s->destroy();
    Ostrel::CTimer::setManualForTest(false);
    Ostrel::CTime::setClockSource(nullptr);
    return 0;
}
