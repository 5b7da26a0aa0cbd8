// The frame-state send step per returned frame record, with the delay
// statistics off and on (tables formatted once per 250 frames): frames per
// second, heap allocations per frame, beside a memcpy of the record's bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "AllocCounter.h"
#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Util/FrameState.h"
#include "Corvalent/Util/PrintLog.h"

using namespace Norvi::Corvalent;

namespace {

// Feeds one reused frame record to CFrameState::onSendProc, moving its sequence number and times
// forward on each iteration as a steady stream would. runSendStep does the set-up, the timed loop
// and the tear-down for both statistics settings, and reportAllocs converts the iteration count
// into rates. The memcpy benchmark copies a record of the same size for comparison.
void reportAllocs(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(corvalent_bench::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(CFrameInfo::Record));
}

void runSendStep(benchmark::State& state, bool statistics) {
    CPrintLog::instance()->setConsoleLog(false);
    CPrintLog::instance()->enableOstrelPrint(false);
    // The frame state is given this object's address, so it must outlive fs; the explicit destroy
    // below comes before it leaves scope.
    IMediaEventObserver observer;
    CFrameState* fs = CFrameState::create(&observer);
    IFrameState::FrameStateConfig c;
    c.eventmask = 1u | 4u | 8u;  // loss, loss periods and bit rates
    fs->setConfig(c);
    int on = 1;
    // The switch is passed by pointer: the address of a 1 for on, null for off.
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, statistics ? &on : nullptr);
    CFrameInfo info;
    // A reference into info, so the writes in the loop change what onSendProc receives.
    CFrameInfo::Record& r = info.record();
    r.frameType = 'P';
    int seq = 0;
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        r.sequence = ++seq;
        // Frames are 40 units apart, and the six stamps begin 20 before the frame's time: sequence
        // 1 gives time 1000040 and stamps 1000020 to 1000025.
        r.time = 1000000 + uint64_t(seq) * 40;
        for (int k = 0; k < 6; ++k) r.pts[k] = r.time - 20 + k;
        fs->onSendProc(&info, sizeof(r), 1200);
    }
    reportAllocs(state, before);
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, nullptr);
    fs->destroy();
}

} // namespace

static void BM_MemcpyRecord(benchmark::State& state) {
    CFrameInfo::Record src{}, dst{};
    for (auto _ : state) {
        std::memcpy(&dst, &src, sizeof(src));
        benchmark::DoNotOptimize(&dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(src));
}
BENCHMARK(BM_MemcpyRecord);

static void BM_SendStepStatisticsOff(benchmark::State& state) { runSendStep(state, false); }
BENCHMARK(BM_SendStepStatisticsOff);

static void BM_SendStepStatisticsOn(benchmark::State& state) { runSendStep(state, true); }
BENCHMARK(BM_SendStepStatisticsOn);
