// Received RTP through the receive converter into private frames: a 200 KB
// H.264 frame in FU-A packets of 1400 bytes, 2 KB AAC frames, and the same
// H.264 frame in TS over RTP (sixteen frames a round, seven units a packet)
// and in PS over RTP, each packet through putPacket and the frame out through
// getPacket, beside a memcpy of the same frame bytes. Reports frame bytes per second and heap allocations
// per packet and per frame (the received packets are the caller's; the
// consumer lets each frame go before the next, so the decoder reuses its
// frame blocks and the steady state allocates nothing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchFrames.h"
#include "MemcpyBaseline.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "Util/CodecTable.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_bench::memcpyLoop;

constexpr int kVideoBytes = 200 * 1024;
constexpr int kAudioBytes = 2 * 1024;
constexpr int kPacketLen = 1400;

const char* kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nt=0 0\r\n";

std::vector<unsigned char> h264Frame() { return corvalent_bench::h264KeyFrame(kVideoBytes); }

std::vector<unsigned char> aacFrame() { return corvalent_bench::aacFrame(kAudioBytes); }

// Our packer's packets of one frame, each in a frame of its own.
std::vector<CMediaFrame> packets(const std::vector<unsigned char>& frame, unsigned encType, uint8_t pt, uint32_t hz,
                                 unsigned frameType) {
    return corvalent_bench::rtpPacketFrames(frame, encType, pt, hz, frameType, kPacketLen);
}

struct Destroy {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};

void receiveLoop(benchmark::State& state, std::vector<CMediaFrame> pk, size_t frameBytes, const std::string& media,
                 int source = TRANSFORMAT_RTP) {
    if (pk.empty()) {
        state.SkipWithError("packer failed");
        return;
    }
    std::unique_ptr<ITransformat, Destroy> rx(CTransformat::create(source, TRANSFORMAT_PRIVATE));
    TransformatParameterEx p((std::string(kSdpHead) + media).c_str(), 0);
    p.kind = 3;
    if (!rx || rx->setParameter(p) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint16_t seq = 0;
    uint32_t ts = 0;
    CMediaFrame out;
    auto once = [&]() {
        size_t got = 0;
        for (CMediaFrame& f : pk) {
            // Renumber in place: one frame after the other, no loss.
            unsigned char* b = f.getBuffer();
            b[2] = static_cast<unsigned char>(seq >> 8);
            b[3] = static_cast<unsigned char>(seq);
            b[4] = static_cast<unsigned char>(ts >> 24);
            b[5] = static_cast<unsigned char>(ts >> 16);
            b[6] = static_cast<unsigned char>(ts >> 8);
            b[7] = static_cast<unsigned char>(ts);
            ++seq;
            if (rx->putPacket(0, f) == 1)
                while (rx->getPacket(0, out) == 0) got += out.size();
        }
        out.clear();
        ts += 3600;
        return got;
    };
    // A TS frame ends only where the next begins: the first round hands out
    // one frame less.
    once();
    if (once() < frameBytes) state.SkipWithError("frame not rebuilt");
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(once());
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    const double count = static_cast<double>(pk.size());
    corvalent_bench::reportPackets(state, frameBytes, count, allocs);
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

} // namespace

static void BM_Memcpy200K(benchmark::State& state) { memcpyLoop(state, kVideoBytes); }
BENCHMARK(BM_Memcpy200K);

static void BM_RtpReceiveH264FuA_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    receiveLoop(state, packets(frame, RTP_ENC_H264, 96, 90000, 'I'), frame.size(),
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
}
BENCHMARK(BM_RtpReceiveH264FuA_200K);

static void BM_Memcpy2K(benchmark::State& state) { memcpyLoop(state, kAudioBytes); }
BENCHMARK(BM_Memcpy2K);

static void BM_RtpReceiveAac_2K(benchmark::State& state) {
    const auto frame = aacFrame();
    receiveLoop(state, packets(frame, RTP_ENC_AAC, 97, 44100, 'A'), frame.size(),
                "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
                "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1208;sizelength=13;indexlength=3;indexdeltalength=3\r\n");
}
BENCHMARK(BM_RtpReceiveAac_2K);

namespace {
constexpr int kTsFrames = 16;  // continuity counters run round without a gap

// kTsFrames frames in TS, seven units per RTP packet (PT 33), each frame's
// last packet with the marker.
std::vector<CMediaFrame> tsOverRtp(const std::vector<unsigned char>& frame) {
    CFrame2Ts ts;
    ts.SetPackParams(2, 8, 7);
    std::vector<CMediaFrame> out;
    for (int i = 0; i < kTsFrames; ++i) {
        if (ts.PutFrame(frame.data(), static_cast<uint32_t>(frame.size()), RTP_ENC_H264, 40 * i, 'I') != 0) return {};
        const unsigned char* b = ts.GetTsBuffer();
        const int len = ts.GetAllPackLen();
        for (int off = 0; off < len; off += 188 * 7) {
            const int n = std::min(len - off, 188 * 7);
            const unsigned char head[12] = {0x80, static_cast<unsigned char>((off + n >= len ? 0x80 : 0) | 33), 0, 0, 0, 0, 0, 0,
                                            0x12, 0x34, 0x56, 0x78};
            CMediaFrame p(static_cast<unsigned>(12 + n), 0);
            p.resize(static_cast<unsigned>(12 + n));
            std::memcpy(p.getBuffer(), head, 12);
            std::memcpy(p.getBuffer() + 12, b + off, static_cast<size_t>(n));
            out.push_back(p);
        }
    }
    return out;
}
} // namespace

static void BM_Memcpy200KTimes16(benchmark::State& state) { memcpyLoop(state, kVideoBytes * kTsFrames); }
BENCHMARK(BM_Memcpy200KTimes16);

static void BM_RtpReceiveTsOverRtp_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    receiveLoop(state, tsOverRtp(frame), frame.size() * kTsFrames, "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n");
}
BENCHMARK(BM_RtpReceiveTsOverRtp_200K);

static void BM_RtpReceivePsOverRtp_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    CFrame2Ps ps;
    ps.SetPackParams(2, 8, 8000, 8388608);
    if (ps.PutFrame(frame.data(), static_cast<uint32_t>(frame.size()), RTP_ENC_H264, 0, 'I') != 0) {
        state.SkipWithError("PS packer failed");
        return;
    }
    const std::vector<unsigned char> unit(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
    receiveLoop(state, packets(unit, RTP_ENC_PS, 96, 90000, 'I'), frame.size(),
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP2P/90000\r\n", TRANSFORMAT_PS_OVER_RTP);
}
BENCHMARK(BM_RtpReceivePsOverRtp_200K);
