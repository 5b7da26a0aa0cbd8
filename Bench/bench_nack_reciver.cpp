// The retransmission store at 720p25 (a ring of 50 frames of 20 packets of
// 1400 bytes): storing a sent frame, and answering a NACK for one packet and
// for 17 (one bitmask's worth), each beside a memcpy of the same bytes.
// Reports bytes per second and heap allocations per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Protocol/NackReciver.h"
#include "Util/ByteIO.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

using corvalent_bench::memcpyLoop;

constexpr unsigned kPackets = 20;
constexpr unsigned kRtpLen = 1412;
constexpr unsigned kFrameBytes = kPackets * (4 + kRtpLen);

CMediaFrame frameAt(uint16_t first) {
    std::vector<uint8_t> bytes(kFrameBytes, 0x5C);
    for (unsigned i = 0; i < kPackets; ++i) {
        uint8_t* p = bytes.data() + i * (4 + kRtpLen);
        p[0] = '$';
        p[1] = 0;
        storeBe16(p + 2, kRtpLen);
        p[4] = 0x80;
        p[5] = 96;
        storeBe16(p + 6, static_cast<uint16_t>(first + i));
    }
    CMediaFrame f(kFrameBytes, CMediaFrame::packetMemory);
    f.putBuffer(bytes.data(), kFrameBytes);
    f.setType('P');
    Lumivo::CMediaFrame ext(4);
    const uint16_t head[2] = {kPackets, first};
    ext.putBuffer(head, sizeof(head));
    f.setExtHead(ext);
    return f;
}

// 1280 x 720 parameter set without VUI: 25 frames per second, 50 frames kept.
CMediaFrame keyFrame() {
    const uint8_t key[] = {'$', 0, 0, 21, 0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                           0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01, 0x40, 0x16, 0xE4};
    CMediaFrame f(sizeof(key), CMediaFrame::packetMemory);
    f.putBuffer(key, sizeof(key));
    f.setType('I');
    return f;
}

struct Store {
    Store() : r(CNackReciver::create()) {
        r->init(keyFrame());
        for (int i = 0; i < r->capacity(); ++i) {
            frames.push_back(frameAt(static_cast<uint16_t>(i * kPackets)));
            r->putFrame(0, frames.back());
        }
    }
    ~Store() { r->destroy(); }
    CNackReciver* r;
    std::vector<CMediaFrame> frames;
};


void report(benchmark::State& state, uint64_t allocs, int64_t packets, int64_t bytes) {
    state.SetBytesProcessed(bytes);
    state.counters["allocs_per_packet"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
}

} // namespace

static void BM_MemcpyFrame(benchmark::State& state) { memcpyLoop(state, kFrameBytes); }
BENCHMARK(BM_MemcpyFrame);

// Steady state: the ring is full, each put evicts the oldest frame.
static void BM_NackPutFrame(benchmark::State& state) {
    Store s;
    const size_t n = s.frames.size();
    size_t i = 0;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.r->putFrame(0, s.frames[i]));
        i = (i + 1) % n;
    }
    report(state, corvalent_bench::allocationCount() - before, int64_t(state.iterations()) * kPackets,
           int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_NackPutFrame);

static void BM_MemcpyPacket(benchmark::State& state) { memcpyLoop(state, 4 + kRtpLen); }
BENCHMARK(BM_MemcpyPacket);

static void BM_MemcpyPackets17(benchmark::State& state) { memcpyLoop(state, 17 * (4 + kRtpLen)); }
BENCHMARK(BM_MemcpyPackets17);

// Requests for the newest frame's packets: the slot search walks the whole ring.
static void getLoop(benchmark::State& state, unsigned count) {
    Store s;
    const uint16_t newest = static_cast<uint16_t>((s.frames.size() - 1) * kPackets);
    std::vector<unsigned short> seqs;
    for (unsigned k = 0; k < count; ++k) seqs.push_back(static_cast<uint16_t>(newest + 2 + k % kPackets));
    int channel = -1;
    CMediaFrame out;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        s.r->getFrame(seqs, channel, out);
        benchmark::DoNotOptimize(out.getBuffer());
    }
    if (out.size() != count * (4 + kRtpLen)) state.SkipWithError("wrong answer");
    report(state, corvalent_bench::allocationCount() - before, int64_t(state.iterations()) * count,
           int64_t(state.iterations()) * count * (4 + kRtpLen));
}
static void BM_NackGetPacket(benchmark::State& state) { getLoop(state, 1); }
BENCHMARK(BM_NackGetPacket);
static void BM_NackGetPackets17(benchmark::State& state) { getLoop(state, 17); }
BENCHMARK(BM_NackGetPackets17);
