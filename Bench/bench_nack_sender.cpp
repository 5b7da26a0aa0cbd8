// The receiving side's re-orderer fed 1200-byte RTP packets: in order, with 1 %
// of packets lost and resent 30 packets later, and with 5 % swapped with their
// neighbour, at list sizes 100 and 1000; beside a memcpy of the same bytes.
// Reports bytes per second and heap allocations per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Ostrel/Timer.h"
#include "Util/ByteIO.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

constexpr unsigned kRtpLen = 1200;
constexpr unsigned kSeqs = 65536;

enum Pattern { inOrder = 0, loss1 = 1, reorder5 = 2 };

// Every sequence number once, in arrival order; one whole cycle of 65536 so
// that running through it again continues the stream across the wrap.
std::vector<uint16_t> arrivalOrder(Pattern pattern) {
    std::vector<uint16_t> order;
    order.reserve(kSeqs);
    std::vector<std::pair<unsigned, uint16_t>> late;  // (arrive after index, seq)
    for (unsigned i = 0; i < kSeqs; ++i) {
        if (pattern == loss1 && i % 100 == 50 && i + 30 < kSeqs) {
            late.emplace_back(i + 30, static_cast<uint16_t>(i));
            continue;
        }
        if (pattern == reorder5 && i % 20 == 10) {
            order.push_back(static_cast<uint16_t>(i + 1));
            order.push_back(static_cast<uint16_t>(i));
            ++i;
            continue;
        }
        order.push_back(static_cast<uint16_t>(i));
        while (!late.empty() && late.front().first == i) {
            order.push_back(late.front().second);
            late.erase(late.begin());
        }
    }
    return order;
}

std::vector<CMediaFrame> packets() {
    std::vector<CMediaFrame> out;
    out.reserve(kSeqs);
    std::vector<uint8_t> b(kRtpLen, 0x5C);
    b[0] = 0x80;
    b[1] = 96;
    storeBe32(b.data() + 8, 0x11223344);
    for (unsigned s = 0; s < kSeqs; ++s) {
        storeBe16(b.data() + 2, static_cast<uint16_t>(s));
        b[12] = (s % 256 == 0) ? 0x65 : 0x41;  // a key frame every 256 packets
        CMediaFrame f(kRtpLen, CMediaFrame::packetMemory);
        f.putBuffer(b.data(), kRtpLen);
        out.push_back(f);
    }
    return out;
}

const std::vector<CMediaFrame>& allPackets() {
    static const std::vector<CMediaFrame> p = packets();
    return p;
}

} // namespace

static void BM_MemcpyRtpPacket(benchmark::State& state) {
    std::vector<unsigned char> src(kRtpLen, 1), dst(kRtpLen);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kRtpLen);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRtpLen);
}
BENCHMARK(BM_MemcpyRtpPacket);

// Arg 0: pattern, arg 1: list size. Timers are not run (ticked by nobody), so
// the figure is putPacket plus taking the output every 16 packets.
static void BM_NackSenderPutPacket(benchmark::State& state) {
    Ostrel::CTimer::setManualForTest(true);
    const std::vector<CMediaFrame>& all = allPackets();
    const std::vector<uint16_t> order = arrivalOrder(static_cast<Pattern>(state.range(0)));
    CNackSender* s = CNackSender::create(20, 0, static_cast<int>(state.range(1)), true);
    std::list<CMediaFrame> out;
    size_t i = 0;
    int64_t delivered = 0;
    // Start on the key frame at 0.
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s->putPacket(all[order[i]]));
        if (++i == order.size()) i = 0;
        if ((i & 15) == 0) {
            s->getPacket(out);
            delivered += static_cast<int64_t>(out.size());
        }
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    s->getPacket(out);
    s->destroy();
    Ostrel::CTimer::setManualForTest(false);
    const int64_t n = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(n * kRtpLen);
    state.counters["allocs_per_packet"] = benchmark::Counter(n ? static_cast<double>(allocs) / double(n) : 0.0);
    state.counters["delivered_share"] = benchmark::Counter(n ? double(delivered) / double(n) : 0.0);
}
BENCHMARK(BM_NackSenderPutPacket)->ArgNames({"pattern", "list"})->ArgsProduct({{0, 1, 2}, {100, 1000}});
