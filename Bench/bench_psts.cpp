// TS and PS multiplexing and demultiplexing of a 200 KB video frame: payload
// bytes per second beside a memcpy of the same bytes, and heap allocations
// per 188 bytes of TS or PS.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/Ps2Frame.h"
#include "Media/StreamParser/Ts2Frame.h"

using namespace Norvi::Corvalent;

namespace {

constexpr size_t kFrameBytes = 200 * 1024;

// An H.264 P frame: AUD and one slice of bytes that hold no start code.
std::vector<uint8_t> makeFrame() {
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A};
    uint32_t x = 12345;
    while (f.size() < kFrameBytes) {
        x = x * 1103515245u + 12345u;
        uint8_t b = uint8_t(x >> 24);
        f.push_back(b ? b : 1);
    }
    return f;
}

const std::vector<uint8_t>& frame() {
    static const std::vector<uint8_t> f = makeFrame();
    return f;
}

void quietLog() { CPrintLog::instance()->setConsoleLog(false); }

void report(benchmark::State& state, uint64_t allocsBefore, double outputBytesPerIteration) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
    double packets = double(state.iterations()) * outputBytesPerIteration / 188.0;
    state.counters["allocs_per_188B"] =
        benchmark::Counter(double(corvalent_bench::allocationCount() - allocsBefore) / packets);
}

// Sixteen frames of TS: played round and round, the continuity counters run on without a gap.
std::vector<std::vector<uint8_t>> tsOfFrames() {
    CFrame2Ts ts;
    ts.SetPackParams(2, 8, 7);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 16; ++i) {
        ts.PutFrame(frame().data(), uint32_t(frame().size()), 1, 40 * i, 'P');
        out.emplace_back(ts.GetTsBuffer(), ts.GetTsBuffer() + ts.GetAllPackLen());
    }
    return out;
}

std::vector<uint8_t> psOfFrame() {
    CFrame2Ps ps;
    ps.SetPackParams(2, 8, 8000, 8388608);
    ps.PutFrame(frame().data(), uint32_t(frame().size()), 1, 0, 'P');
    return std::vector<uint8_t>(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
}

} // namespace

static void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> dst(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), frame().data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame);

// PutFrame and every chunk taken out; arg 1: packets written straight into
// the chunks, as the stream encoder has them; 0: through the mux buffer.
static void BM_TsMux(benchmark::State& state) {
    quietLog();
    CFrame2Ts ts;
    ts.SetPackParams(2, 8, 7);
    ts.setWriteOnTake(state.range(0) != 0);
    state.SetLabel(state.range(0) ? "write on take" : "through the buffer");
    std::vector<uint8_t> out(7 * 188);
    double bytes = 0;
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        ts.PutFrame(frame().data(), uint32_t(frame().size()), 1, 40, 'P');
        bytes = ts.GetAllPackLen();
        for (int n = ts.GetPackCount(); n > 0; --n) {
            ts.GetPack(out.data(), ts.GetCurPackLen());
            ts.MoveToNextPack();
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, before, bytes);
}
BENCHMARK(BM_TsMux)->Arg(1)->Arg(0);

static void BM_PsMux(benchmark::State& state) {
    quietLog();
    CFrame2Ps ps;
    ps.SetPackParams(2, 8, 8000, 8388608);
    ps.setWriteOnTake(state.range(0) != 0);
    state.SetLabel(state.range(0) ? "write on take" : "through the buffer");
    std::vector<uint8_t> out(8100);
    double bytes = 0;
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        ps.PutFrame(frame().data(), uint32_t(frame().size()), 1, 40, 'P');
        bytes = ps.GetAllPackLen();
        for (int n = ps.GetPackCount(); n > 0; --n) {
            ps.GetPack(out.data(), ps.GetCurPackLen());
            ps.MoveToNextPack();
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, before, bytes);
}
BENCHMARK(BM_PsMux)->Arg(1)->Arg(0);

// The frame's TS packets put one by one, the last flagged (TS over RTP), and the frame taken.
static void BM_TsDemux(benchmark::State& state) {
    quietLog();
    const std::vector<std::vector<uint8_t>> frames = tsOfFrames();
    CTs2Frame d;
    std::vector<uint8_t> out(kFrameBytes + 64);
    size_t next = 0;
    double bytes = 0;
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        const std::vector<uint8_t>& ts = frames[next];
        next = (next + 1) % frames.size();
        for (size_t off = 0; off < ts.size(); off += 188)
            d.PutPacket(ts.data() + off, 188, off + 188 == ts.size());
        d.GetFrame(out.data());
        d.ClearFrame();
        bytes += double(ts.size());
        benchmark::DoNotOptimize(out.data());
    }
    report(state, before, bytes / double(state.iterations() ? state.iterations() : 1));
}
BENCHMARK(BM_TsDemux);

// One PS unit per frame (PS over RTP) and the frame taken.
static void BM_PsDemux(benchmark::State& state) {
    quietLog();
    const std::vector<uint8_t> ps = psOfFrame();
    CPs2Frame d;
    std::vector<uint8_t> out(kFrameBytes + 64);
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        d.PutPacket(ps.data(), int(ps.size()), 1);
        d.GetFrame(out.data());
        d.ClearFrame();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, before, double(ps.size()));
}
BENCHMARK(BM_PsDemux);

// The same unit read as a byte stream, frames cut by their content.
static void BM_PsDemuxByteStream(benchmark::State& state) {
    quietLog();
    const std::vector<uint8_t> ps = psOfFrame();
    CPs2Frame d;
    std::vector<uint8_t> out(kFrameBytes + 64);
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        d.PutStream(ps.data(), int(ps.size()));
        while (d.ReadFrame(false) == 1) {
            d.GetFrame(out.data());
            d.ClearFrame();
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, before, double(ps.size()));
}
BENCHMARK(BM_PsDemuxByteStream);
