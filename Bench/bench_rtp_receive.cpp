// Received RTP through the receive converter into private frames: a 200 KB
// H.264 frame in FU-A packets of 1400 bytes and 2 KB AAC frames, each packet
// through putPacket and the frame out through getPacket, beside a memcpy of
// the same frame bytes. Reports frame bytes per second and heap allocations
// per packet and per frame (the received packets are the caller's; the
// consumer lets each frame go before the next, so the decoder reuses its
// frame blocks and the steady state allocates nothing).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/Transformat/TransformatRtpRaw.h"
#include "Util/CodecTable.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_bench::memcpyLoop;

constexpr int kVideoBytes = 200 * 1024;
constexpr int kAudioBytes = 2 * 1024;
constexpr int kPacketLen = 1400;

const char* kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nt=0 0\r\n";

std::vector<unsigned char> h264Frame() {
    std::vector<unsigned char> f = {0,    0,    0,    1,    0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42, 0xc4,
                                    0xec, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83,
                                    0xc5, 0x0a, 0x65, 0x80, 0,    0,    0,    1,    0x68, 0xeb, 0xe3, 0xcb,
                                    0x22, 0xc0, 0,    0,    0,    1,    0x65, 0x88};
    while (f.size() < static_cast<size_t>(kVideoBytes)) f.push_back(static_cast<unsigned char>(1 + (f.size() * 131) % 255));
    return f;
}

std::vector<unsigned char> aacFrame() {
    const unsigned fl = kAudioBytes;
    std::vector<unsigned char> f = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x80 | (fl >> 11)),
                                    static_cast<unsigned char>(fl >> 3),
                                    static_cast<unsigned char>(((fl & 7) << 5) | 0x1F), 0xFC};
    while (f.size() < fl) f.push_back(static_cast<unsigned char>(f.size() * 7));
    return f;
}

// Our packer's packets of one frame, each in a frame of its own.
std::vector<CMediaFrame> packets(const std::vector<unsigned char>& frame, unsigned encType, uint8_t pt, uint32_t hz,
                                 unsigned frameType) {
    CFrame2Rtp tx;
    tx.SetRtpParams(0x1234, pt, 0, 0, hz, 0, 0);
    tx.SetMaxRtpPackLen(kPacketLen);
    std::vector<CMediaFrame> out;
    if (tx.PutFrame(frame.data(), static_cast<unsigned>(frame.size()), encType, 0, frameType) != 0) return out;
    for (;;) {
        const unsigned len = tx.GetCurPackLen();
        if (!len) break;
        CMediaFrame b(len, 0);
        b.resize(len);
        tx.GetPack(b.getBuffer(), len);
        out.push_back(b);
        if (tx.MoveToNextPack() != 0) break;
    }
    return out;
}

struct Destroy {
    void operator()(ITransformat* t) const {
        if (t) t->destroy();
    }
};

void receiveLoop(benchmark::State& state, std::vector<CMediaFrame> pk, size_t frameBytes, const std::string& media) {
    if (pk.empty()) {
        state.SkipWithError("packer failed");
        return;
    }
    std::unique_ptr<ITransformat, Destroy> rx(CTransformat::create(TRANSFORMAT_RTP, TRANSFORMAT_PRIVATE));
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
    if (once() < frameBytes) state.SkipWithError("frame not rebuilt");
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(once());
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    const double count = static_cast<double>(pk.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frameBytes));
    state.counters["packets_per_frame"] = benchmark::Counter(count);
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * count));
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
