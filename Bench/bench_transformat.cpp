// Private frames through the send-road converter (putPacket, then getPacket
// until none is left) to TS, RTP, TS over RTP and PS over RTP: bytes per
// second of frame payload beside a memcpy of the same bytes, heap
// allocations per packet on the wire (TS or RTP packet; one output of the
// converter holds all packets of a frame). One group of pictures per iteration: a
// 60 KB key frame, 24 P frames of 6 KB and 47 AAC frames of 300 bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "PrivateFrame.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Transformat/TransformatBase.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

// Times two loops over the same frames: one copies their bytes with memcpy, the other pushes the
// frames through a converter and pulls out what it makes. input() builds the frames on its first
// call and hands out the same set after that. Each frame's stream index sits at the same position
// in a second vector and goes to both putPacket and getPacket. Both loops report speed over
// payloadBytes, counted before makeFrame wraps the data, so their rates compare.
struct Input {
    std::vector<CMediaFrame> frames;
    std::vector<int> index;
    std::vector<std::vector<unsigned char>> bytes;
    size_t payloadBytes = 0;
};

CMediaFrame makeFrame(int type, int enc, const std::vector<unsigned char>& es, uint64_t pts) {
    CQVFrame q;
    q.SetFrameType(static_cast<unsigned char>(type));
    q.SetQVType(enc);
    if (type == 'I') q.SetFrameRes(1280, 720);
    if (type == 'A') q.SetAudioParams(1, 3);
    CMediaFrame f = corvalent_bench::privateFrame(q, es);
    f.setType(type);
    f.setPts(pts);
    return f;
}

const Input& input() {
    // Set by the first call only and not freed, so the reference stays good until the process
    // ends. Logging is switched off here too, before either timed loop starts.
    static Input* in = [] {
        CPrintLog::instance()->setConsoleLog(false);
        Norvi::Ostrel::setLogFilterLevel(-1);
        auto* out = new Input;
        size_t a = 0;
        for (int i = 0; i < 25; ++i) {
            const bool key = i == 0;
            std::vector<unsigned char> es = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50, 0x7E,
                                             0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1,
                                             static_cast<unsigned char>(key ? 0x65 : 0x41)};
            // The 25 bytes above come on top: 60025 for the key frame, 6025 for a P frame. The
            // filler has no zero bytes, so no start code can turn up inside it.
            es.resize(es.size() + (key ? 60000 : 6000), 0x5A);
            const uint64_t pts = 40u * static_cast<unsigned>(i);
            out->frames.push_back(makeFrame(key ? 'I' : 'P', 2, es, pts));
            out->index.push_back(0);
            out->payloadBytes += es.size();
            // Adds the audio that starts before this picture's 40 ms are over, which keeps both
            // streams in time order. Audio frames start at 0, 21 and 42 ms, so the first picture
            // gets two and the third waits for the next picture.
            for (; a * 1024 * 1000 / 48000 < pts + 40 && a < 47; ++a) {
                std::vector<unsigned char> adts = {0xFF, 0xF1, 0x4C, 0x40, 0x26, 0x7F, 0xFC};
                // The length 307 includes the 7-byte head and is split over three bytes: 0, then
                // 38, then its low three bits (3) at the top of the last byte.
                adts[3] = 0x40 | ((307 >> 11) & 3);
                adts[4] = static_cast<unsigned char>(307 >> 3);
                adts[5] = static_cast<unsigned char>(((307 & 7) << 5) | 0x1F);
                adts.resize(307, 0x21);
                out->frames.push_back(makeFrame('A', 26, adts, a * 1024 * 1000 / 48000));
                out->index.push_back(1);
                out->payloadBytes += adts.size();
            }
        }
        for (const CMediaFrame& f : out->frames) out->bytes.emplace_back(f.getBuffer(), f.getBuffer() + f.size());
        return out;
    }();
    return *in;
}

const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n";

// Packets on the wire in one output: TS packets, or RTP packets behind their '$' heads.
uint64_t wirePackets(int dst, const CMediaFrame& out) {
    const unsigned char* p = out.getBuffer();
    const unsigned int n = out.size();
    if (dst == TRANSFORMAT_TS) return n / 188;
    uint64_t count = 0;
    // Steps over a 4-byte head plus the big-endian length in its last two bytes: 0x05 0x78 is
    // 1400, so the next head is 1404 bytes on. A rest shorter than 4 bytes is not counted.
    for (unsigned int off = 0; off + 4 <= n; off += 4 + ((p[off + 2] << 8) | p[off + 3])) ++count;
    return count;
}

} // namespace

static void BM_MemcpyInput(benchmark::State& state) {
    const Input& in = input();
    // The key frame comes first and is the largest, so a buffer of its size holds each of the
    // others.
    std::vector<unsigned char> dst(in.bytes[0].size());
    for (auto _ : state) {
        for (const auto& b : in.bytes) {
            std::memcpy(dst.data(), b.data(), b.size());
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.payloadBytes));
}
BENCHMARK(BM_MemcpyInput);

static void BM_Transformat(benchmark::State& state) {
    const int dst = static_cast<int>(state.range(0));
    const Input& in = input();
    ITransformat* tf = CTransformat::create(TRANSFORMAT_PRIVATE, dst);
    TransformatParameterEx desc(kSdp.c_str(), 0);
    desc.kind = 3;
    if (!tf || tf->setParameter(desc) != 0) {
        state.SkipWithError("converter not made");
        if (tf) tf->destroy();
        return;
    }
    // The shared input is const and putPacket takes a non-const frame, so the loop works on its
    // own copies, made before timing starts.
    std::vector<CMediaFrame> frames = in.frames;
    CMediaFrame out;
    uint64_t outputs = 0, packets = 0, allocs = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const uint64_t before = corvalent_bench::allocationCount();
            // Only a result of 1 means there is output to fetch; getPacket is then called until it
            // returns something other than 0. The converter is kept across iterations, so its
            // timestamps start again from 0 with each group.
            if (tf->putPacket(in.index[i], frames[i]) == 1) {
                while (tf->getPacket(in.index[i], out) == 0) {
                    benchmark::DoNotOptimize(out.getBuffer());
                    ++outputs;
                    packets += wirePackets(dst, out);
                }
            }
            // Covers the put and all gets of this frame, so allocations of a frame that gave no
            // output count too.
            allocs += corvalent_bench::allocationCount() - before;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.payloadBytes));
    state.counters["outputs_per_iter"] =
        benchmark::Counter(static_cast<double>(outputs) / static_cast<double>(state.iterations()));
    state.counters["packets_per_iter"] =
        benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
    state.counters["allocs_per_packet"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
    tf->destroy();
}
BENCHMARK(BM_Transformat)
    ->Arg(TRANSFORMAT_TS)
    ->Arg(TRANSFORMAT_RTP)
    ->Arg(TRANSFORMAT_TS_OVER_RTP)
    ->Arg(TRANSFORMAT_PS_OVER_RTP)
    ->ArgName("dst");
