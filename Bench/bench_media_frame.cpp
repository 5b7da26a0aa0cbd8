// Media frame copy and window construction: ns per operation and heap
// allocations per operation, beside a memcpy of the frame's bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"

using Norvi::Corvalent::CMediaFrame;

namespace {
// Measures three ways of getting a CMediaFrame from an existing one: copy construction, assignment
// and a window onto part of a packet. The source frame is built before the allocation counter is
// read, and reportAllocs divides the counter's growth by the iterations. The byte rates use
// nominal sizes, so they can be set beside the memcpy result.
constexpr unsigned int kFrameBytes = 200 * 1024;

CMediaFrame makeFrame() {
    CMediaFrame f(kFrameBytes, 0);
    std::vector<unsigned char> bytes(kFrameBytes, 0x5A);
    f.putBuffer(bytes.data(), kFrameBytes);
    return f;
}

void reportAllocs(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(corvalent_bench::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
}
} // namespace

static void BM_MemcpyFrameBytes(benchmark::State& state) {
    std::vector<unsigned char> src(kFrameBytes, 1), dst(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_MemcpyFrameBytes);

static void BM_FrameCopy(benchmark::State& state) {
    CMediaFrame f = makeFrame();
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        CMediaFrame copy(f);
        benchmark::DoNotOptimize(copy.getBuffer());
    }
    // Bytes the copy stands for: what a memcpy would have moved.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
    reportAllocs(state, before);
}
BENCHMARK(BM_FrameCopy);

static void BM_FrameAssign(benchmark::State& state) {
    CMediaFrame f = makeFrame();
    // Kept across iterations, so from the second assignment on it replaces a frame it already
    // holds, unlike the fresh object in BM_FrameCopy.
    CMediaFrame target;
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        target = f;
        benchmark::DoNotOptimize(target.getBuffer());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
    reportAllocs(state, before);
}
BENCHMARK(BM_FrameAssign);

static void BM_WindowConstruction(benchmark::State& state) {
    CMediaFrame f = makeFrame();
    Norvi::Lumivo::CMediaFrame packet = f.getPacket();
    uint64_t before = corvalent_bench::allocationCount();
    unsigned int offset = 0;
    for (auto _ : state) {
        CMediaFrame w(packet, offset, 1400);
        benchmark::DoNotOptimize(w.getBuffer());
        // The offset stays below 203400, so a 1400-byte window always ends inside the 204800-byte
        // frame. After 203000 the next value is 204400 % 203400 = 1000, so later rounds start at
        // other offsets.
        offset = (offset + 1400) % (kFrameBytes - 1400);
    }
    // Each window counts as the 1400 bytes it spans, not as the whole frame.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
    reportAllocs(state, before);
}
BENCHMARK(BM_WindowConstruction);
