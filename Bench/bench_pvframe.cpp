// Building and reading a 200 KB private video frame, per payload check kind,
// in bytes per second beside a memcpy of the same frame bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"

using Norvi::Corvalent::CQVFrame;

namespace {
constexpr int kPayloadBytes = 200 * 1024;
constexpr int kNoCheck = -1;  // optimizing flag set: no payload check at all

void reportAllocs(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(corvalent_bench::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
}

const char* kindName(int kind) {
    switch (kind) {
        case Norvi::Corvalent::FRAME_CHECK_CRC32: return "crc32";
        case Norvi::Corvalent::FRAME_CHECK_BYTESUM8: return "bytesum8";
        case Norvi::Corvalent::FRAME_CHECK_WORDSUM32: return "wordsum32";
        default: return "none";
    }
}

// A 1920 x 1080 key frame, as a decoder sets it up once per stream.
void setUpKeyFrame(CQVFrame& f, bool checkItem) {
    f.SetFrameType('I');
    f.SetQVType(2);
    f.SetFrameRes(1920, 1080);
    f.SetFrameRate(25);
    f.SetFrameUtc(1715953530ULL);
    f.setOptimizingFlag(checkItem ? 0 : 1);
}

struct Frame {
    std::vector<unsigned char> bytes;
    int head = 0;
    int total = 0;
};

Frame makeFrame(bool checkItem) {
    CQVFrame f;
    setUpKeyFrame(f, checkItem);
    Frame fr;
    fr.total = f.SetLength(kPayloadBytes, fr.head);
    fr.bytes.assign(static_cast<size_t>(fr.total), 0);
    for (int i = 0; i < kPayloadBytes; ++i) fr.bytes[static_cast<size_t>(fr.head + i)] = static_cast<unsigned char>(i * 7);
    f.Make(fr.bytes.data(), fr.total);
    return fr;
}
} // namespace

static void BM_MemcpyFrameBytes(benchmark::State& state) {
    const Frame fr = makeFrame(true);
    std::vector<unsigned char> dst(fr.bytes.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), fr.bytes.data(), fr.bytes.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fr.bytes.size()));
}
BENCHMARK(BM_MemcpyFrameBytes);

// SetLength and Make around a payload already in place; with the check
// item the builder sums the payload (wordsum32), without it only the head
// and trailer are written.
static void BM_BuildKeyFrame(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kindName(kind));
    CQVFrame f;
    setUpKeyFrame(f, kind == Norvi::Corvalent::FRAME_CHECK_WORDSUM32);
    Frame fr = makeFrame(kind == Norvi::Corvalent::FRAME_CHECK_WORDSUM32);
    uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        int head = 0;
        const int total = f.SetLength(kPayloadBytes, head);
        benchmark::DoNotOptimize(f.Make(fr.bytes.data(), total));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fr.total);
    reportAllocs(state, before);
}
BENCHMARK(BM_BuildKeyFrame)->Arg(kNoCheck)->Arg(Norvi::Corvalent::FRAME_CHECK_WORDSUM32);

// What a receiver does with a frame: head, picture and codec information,
// then the payload check of the kind it trusts (none, or one of the three).
static void BM_ReadKeyFrame(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kindName(kind));
    Frame fr = makeFrame(kind == Norvi::Corvalent::FRAME_CHECK_WORDSUM32);
    uint64_t before = corvalent_bench::allocationCount();
    bool ok = true;
    for (auto _ : state) {
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(fr.bytes.data(), fr.total, dataLen);
        CQVFrame::PVVideoInfo info;
        ok &= CQVFrame::get_frame_video_info(fr.bytes.data(), fr.total, info) == 0;
        ok &= CQVFrame::GetFrameEnc(fr.bytes.data(), fr.total) == 2;
        if (kind != kNoCheck) {
            const unsigned int sum = Norvi::Corvalent::frameCheck(kind, fr.bytes.data() + head,
                                                                  static_cast<unsigned int>(dataLen));
            benchmark::DoNotOptimize(sum);
            if (kind == Norvi::Corvalent::FRAME_CHECK_WORDSUM32) {
                const unsigned char* item = fr.bytes.data() + head - 8;
                const unsigned int stored = item[1] | (item[2] << 8) | (item[3] << 16) | (unsigned(item[4]) << 24);
                ok &= item[0] == 0x88 && stored == sum;
            }
        }
    }
    if (!ok) state.SkipWithError("frame did not read back");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fr.total);
    reportAllocs(state, before);
}
BENCHMARK(BM_ReadKeyFrame)
    ->Arg(kNoCheck)
    ->Arg(Norvi::Corvalent::FRAME_CHECK_CRC32)
    ->Arg(Norvi::Corvalent::FRAME_CHECK_BYTESUM8)
    ->Arg(Norvi::Corvalent::FRAME_CHECK_WORDSUM32);
