// Per-packet reception statistics and per-compound RTCP parsing, each beside
// a memcpy of the same bytes: ns per call, bytes per second and heap
// allocations per call in the steady state.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Protocol/Rtcp/RtcpPackets.h"
#include "Protocol/RtpReceptionStats.h"

using namespace Norvi::Corvalent;
using namespace Norvi::Corvalent::rtcp;

namespace {

using corvalent_bench::memcpyLoop;

// parseLoop builds one compound, parses it once to warm up, then parses the same bytes again in
// every timed round, while BM_ReceptionUpdate feeds one statistics object with packets that differ
// only in sequence number and timestamp. Both read the allocation counter just before and just
// after the timed loop, so set-up stays out of the per-call figure. Each memcpy case takes its
// size from the same constant or compound as the case it stands beside, which keeps the byte rates
// comparable.
constexpr uint32_t kLocal = 0x11223344;
constexpr uint32_t kPeer = 0xA1B2C3D4;
constexpr size_t kRtpPacketBytes = 1400;

// SR + SDES as a sender reports, and RR + SDES + NACK + XR DLRR as a receiver answers.
std::vector<uint8_t> compound(bool receiver) {
    // Scratch room only: each writer gets the space still left, n moves on by what it returns, and
    // the final resize cuts the buffer to n.
    std::vector<uint8_t> out(1500);
    size_t n = 0;
    SdesItem cname;
    cname.type = kSdesCname;
    cname.text = reinterpret_cast<const uint8_t*>("receiver@host");
    // Length of "receiver@host" without its terminating null, since SDES text goes out with a
    // length and no terminator.
    cname.length = 13;
    if (!receiver) {
        SenderInfo si;
        si.ssrc = kPeer;
        // The LL suffix makes the product 64-bit; 1.7e15 microseconds would overflow an int.
        si.ntp = ntpFromUnixMicros(1700000000LL * 1000000);
        n += writeSenderReport(out.data() + n, out.size() - n, si, nullptr, 0);
        n += writeSdes(out.data() + n, out.size() - n, kPeer, &cname, 1);
    } else {
        ReportBlock rb;
        // The block reports on kLocal, the SSRC the parser is constructed with in parseLoop.
        rb.ssrc = kLocal;
        n += writeReceiverReport(out.data() + n, out.size() - n, kPeer, &rb, 1);
        n += writeSdes(out.data() + n, out.size() - n, kPeer, &cname, 1);
        // Read as packet id and bit mask of following losses, the first entry names 100 and 101 to
        // 108, the second 300 and 301: eleven numbers, well within the 64 reserved in parseLoop.
        const NackEntry e[2] = {{100, 0x00FF}, {300, 0x0001}};
        n += writeNack(out.data() + n, out.size() - n, kPeer, kLocal, e, 2);
        const DlrrSubBlock d{kLocal, 0x12345678, 0x8000};
        n += writeXrDlrr(out.data() + n, out.size() - n, kPeer, &d, 1);
    }
    out.resize(n);
    return out;
}

void parseLoop(benchmark::State& state, bool receiver) {
    const std::vector<uint8_t> c = compound(receiver);
    CRtcpParser parser(kLocal);
    parser.setPeerSSRC(kPeer);
    std::vector<unsigned short> lost;
    std::vector<CRtcpParser::RtcpInfo> types;
    lost.reserve(64);
    types.reserve(8);
    auto once = [&] {
        parser.parseData(c.data(), static_cast<unsigned>(c.size()), true);
        // Clearing drops the last round's numbers but keeps the vector's capacity.
        lost.clear();
        parser.getLostSeqs(lost);
        parser.getRtcpType(types);
    };
    // Untimed first round, so allocations made only on first use are not counted.
    once();
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
    state.counters["allocs_per_compound"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.counters["compound_bytes"] = benchmark::Counter(static_cast<double>(c.size()));
}


// The component's update, one call per packet: the mutex, the clock read and the counts.
void BM_ReceptionUpdate(benchmark::State& state) {
    CRtpReceptionStat stats;
    stats.init(90000);
    RtpReceptionArg a;
    a.ssrc = kPeer;
    a.length = kRtpPacketBytes;
    uint16_t seq = 1;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        a.seq = seq;
        // Integer division groups the packets: seq 4 to 7 give 3000, seq 8 gives 6000. At 90000 Hz
        // a step of 3000 is 1/30 second.
        a.timestamp = 3000u * (seq / 4);  // four packets a frame
        ++seq;
        benchmark::DoNotOptimize(stats.update(&a));
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRtpPacketBytes));
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

} // namespace

static void BM_MemcpyRtpPacket(benchmark::State& state) { memcpyLoop(state, kRtpPacketBytes); }
BENCHMARK(BM_MemcpyRtpPacket);
BENCHMARK(BM_ReceptionUpdate);

static void BM_MemcpySenderCompound(benchmark::State& state) { memcpyLoop(state, compound(false).size()); }
BENCHMARK(BM_MemcpySenderCompound);
static void BM_ParseSenderCompound(benchmark::State& state) { parseLoop(state, false); }
BENCHMARK(BM_ParseSenderCompound);

static void BM_MemcpyReceiverCompound(benchmark::State& state) { memcpyLoop(state, compound(true).size()); }
BENCHMARK(BM_MemcpyReceiverCompound);
static void BM_ParseReceiverCompound(benchmark::State& state) { parseLoop(state, true); }
BENCHMARK(BM_ParseReceiverCompound);
