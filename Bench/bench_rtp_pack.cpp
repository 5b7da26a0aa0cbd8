// Frames to RTP at 1400-byte payloads: a 200 KB H.264 frame and 2 KB audio
// frames (AAC, L16), each beside a memcpy of the same bytes. Reports payload
// bytes per second and heap allocations per packet in the steady state.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "BenchFrames.h"
#include "MemcpyBaseline.h"
#include "Media/StreamParser/Frame2Rtp.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_bench::memcpyLoop;

constexpr unsigned int kVideoBytes = 200 * 1024;
constexpr unsigned int kAudioBytes = 2 * 1024;
constexpr int kPacketLen = 1412;  // SetMaxRtpPackLen: 1400 bytes of payload behind the RTP header

// SPS, PPS and one IDR slice; slice bytes without start codes or zeros.
std::vector<unsigned char> h264Frame() {
    std::vector<unsigned char> f = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF,
                                    0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65};
    while (f.size() < kVideoBytes) f.push_back(static_cast<unsigned char>(1 + (f.size() * 131) % 255));
    return f;
}

std::vector<unsigned char> aacFrame() { return corvalent_bench::aacFrame(kAudioBytes); }

std::vector<unsigned char> pcmFrame() {
    std::vector<unsigned char> f(kAudioBytes);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<unsigned char>(i * 3);
    return f;
}

// Packs the frame once per iteration, writing every packet into one buffer.
void packLoop(benchmark::State& state, const std::vector<unsigned char>& frame, unsigned int encType,
              unsigned int frameType) {
    CFrame2Rtp packer;
    packer.SetRtpParams(0x1234, 96, 0, 0, 90000, 0, 0);
    packer.SetMaxRtpPackLen(kPacketLen);
    std::vector<unsigned char> out(2048);
    uint64_t pts = 0;
    auto once = [&]() -> int64_t {
        int64_t packets = 0;
        if (packer.PutFrame(frame.data(), static_cast<unsigned int>(frame.size()), encType, pts, frameType) != 0) {
            state.SkipWithError("PutFrame failed");
            return 0;
        }
        pts += 40;
        for (;;) {
            const unsigned int len = packer.GetCurPackLen();
            if (!len || packer.GetPack(out.data(), len) != static_cast<int>(len)) break;
            benchmark::DoNotOptimize(out.data());
            ++packets;
            if (packer.MoveToNextPack() != 0) break;
        }
        return packets;
    };
    once();  // the pack list grows to its size here, once
    int64_t packets = 0;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        packets += once();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
    state.counters["packets_per_frame"] =
        benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
    state.counters["allocs_per_packet"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
}


} // namespace

static void BM_Memcpy200K(benchmark::State& state) { memcpyLoop(state, kVideoBytes); }
BENCHMARK(BM_Memcpy200K);

static void BM_PackH264_200K(benchmark::State& state) { packLoop(state, h264Frame(), RTP_ENC_H264, 'I'); }
BENCHMARK(BM_PackH264_200K);

static void BM_Memcpy2K(benchmark::State& state) { memcpyLoop(state, kAudioBytes); }
BENCHMARK(BM_Memcpy2K);

static void BM_PackAac_2K(benchmark::State& state) { packLoop(state, aacFrame(), RTP_ENC_AAC, 'A'); }
BENCHMARK(BM_PackAac_2K);

static void BM_PackL16_2K(benchmark::State& state) { packLoop(state, pcmFrame(), RTP_ENC_L16, 'A'); }
BENCHMARK(BM_PackL16_2K);
