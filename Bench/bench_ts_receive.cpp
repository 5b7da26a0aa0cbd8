// Received MPEG-TS through the TS stream decoder: one second of an 8 Mbit/s
// H.264 + AAC stream (25 frames of 40 KB, 47 ADTS frames) made by our TS
// multiplexer, fed in 1316-byte pieces as a UDP receiver hands them over,
// every frame taken with Output (a new record per frame) and with outputInto,
// and the same through the TS receive converter (private frames); beside a
// memcpy of the same TS bytes. Reports TS bytes per second and heap
// allocations per TS packet and per frame. The packets are read in place and
// the frames written in blocks the decoder reuses.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "Media/Transformat/TransformatTs.h"
#include "Ostrel/LogFilter.h"
#include "Util/CodecTable.h"

using namespace Norvi::Corvalent;

namespace {

constexpr int kVideoBytes = 40 * 1024;
constexpr int kAudioBytes = 400;
constexpr size_t kPiece = 7 * 188;

std::vector<unsigned char> h264Frame(bool key) {
    // A 176x144 stream's parameter sets, as libx264 wrote them, then a slice.
    std::vector<unsigned char> f = {0, 0, 0, 1, 0x09, 0xF0};
    if (key)
        f.insert(f.end(), {0,    0,    0,    1,    0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42, 0xc4, 0xec, 0x04, 0x40,
                           0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80, 0,    0,
                           0,    1,    0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0});
    f.insert(f.end(), {0, 0, 0, 1, static_cast<unsigned char>(key ? 0x65 : 0x41), 0x88});
    while (f.size() < static_cast<size_t>(kVideoBytes)) f.push_back(static_cast<unsigned char>(1 + (f.size() * 131) % 255));
    return f;
}

std::vector<unsigned char> aacFrame() {
    const unsigned fl = kAudioBytes;
    std::vector<unsigned char> f = {0xFF, 0xF1, 0x4C, static_cast<unsigned char>(0x80 | (fl >> 11)),
                                    static_cast<unsigned char>(fl >> 3),
                                    static_cast<unsigned char>(((fl & 7) << 5) | 0x1F), 0xFC};
    while (f.size() < fl) f.push_back(static_cast<unsigned char>(f.size() * 7));
    return f;
}

std::vector<unsigned char> oneSecond() {
    CFrame2Ts ts;
    ts.SetPackParams(MUX_CODEC_H264, MUX_CODEC_AAC, 7);
    std::vector<unsigned char> out;
    const auto key = h264Frame(true), p = h264Frame(false), a = aacFrame();
    int v = 0, n = 0;
    for (int ms = 0; ms < 1000; ++ms) {
        const std::vector<unsigned char>* f = nullptr;
        unsigned enc = 0, type = 0;
        if (ms % 40 == 0) {
            f = v++ % 25 == 0 ? &key : &p;
            enc = RTP_ENC_H264;
            type = f == &key ? 'I' : 'P';
        } else if (ms * 47 / 1000 >= n) {
            ++n;
            f = &a;
            enc = RTP_ENC_AAC;
            type = 'A';
        }
        if (!f) continue;
        if (ts.PutFrame(f->data(), static_cast<unsigned>(f->size()), enc, uint64_t(ms), type) != 0) return {};
        out.insert(out.end(), ts.GetTsBuffer(), ts.GetTsBuffer() + ts.GetAllPackLen());
    }
    return out;
}

} // namespace

static void BM_MemcpyTsSecond(benchmark::State& state) { corvalent_bench::memcpyLoop(state, oneSecond().size()); }
BENCHMARK(BM_MemcpyTsSecond);

namespace {

// The pieces fed through feed (which takes every frame ready and returns how
// many), timed and counted.
template <class Feed>
void runPieces(benchmark::State& state, Feed feed) {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
    const std::vector<unsigned char> ts = oneSecond();
    if (ts.empty()) {
        state.SkipWithError("multiplexer failed");
        return;
    }
    // The input pieces, made once as a receiver's buffers would be.
    std::vector<CMediaFrame> pieces;
    for (size_t off = 0; off < ts.size(); off += kPiece) {
        const size_t n = std::min(kPiece, ts.size() - off);
        pieces.emplace_back(static_cast<unsigned>(n), 0);
        pieces.back().resize(static_cast<unsigned>(n));
        std::memcpy(pieces.back().getBuffer(), ts.data() + off, n);
    }
    std::map<int, uint8_t> cc;  // per PID: replays go on with continuous counters
    size_t frames = 0;
    auto once = [&]() {
        for (CMediaFrame& in : pieces) {
            unsigned char* b = in.getBuffer();
            for (unsigned off = 0; off < in.size(); off += 188) {
                const int pid = ((b[off + 1] & 0x1F) << 8) | b[off + 2];
                if (!(b[off + 3] & 0x10)) continue;
                uint8_t& c = cc[pid];
                b[off + 3] = static_cast<unsigned char>((b[off + 3] & 0xF0) | c);
                c = static_cast<uint8_t>((c + 1) & 0x0F);
            }
            frames += feed(in);
        }
    };
    once();
    if (frames < 70) state.SkipWithError("frames not rebuilt");
    const uint64_t before = corvalent_bench::allocationCount();
    frames = 0;
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    const double packets = static_cast<double>(ts.size() / 188) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ts.size()));
    state.counters["allocs_per_ts_packet"] = benchmark::Counter(static_cast<double>(allocs) / packets);
    state.counters["allocs_per_frame"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(frames));
    state.counters["ts_packets_per_s_of_stream"] = benchmark::Counter(static_cast<double>(ts.size() / 188));
}

} // namespace

static void BM_TsReceive8Mbit(benchmark::State& state) {
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    runPieces(state, [&](CMediaFrame& in) {
        size_t n = 0;
        if (d.Input(in) == 1000)
            while (d.queued() > 0) {
                CMediaFrame f = d.Output();
                benchmark::DoNotOptimize(f.getBuffer());
                ++n;
            }
        return n;
    });
}
BENCHMARK(BM_TsReceive8Mbit);

// The same, each frame taken into one frame the host keeps.
static void BM_TsReceive8MbitInto(benchmark::State& state) {
    CStreamDecTs d(STREAM_TYPE_TS, STREAM_TYPE_RAW_FRAME);
    CMediaFrame f;
    runPieces(state, [&](CMediaFrame& in) {
        size_t n = 0;
        if (d.Input(in) == 1000)
            while (d.queued() > 0 && d.outputInto(f) == 0) {
                benchmark::DoNotOptimize(f.getBuffer());
                ++n;
            }
        return n;
    });
}
BENCHMARK(BM_TsReceive8MbitInto);

// The same through the TS receive converter, private frames out.
static void BM_TsTransformat8Mbit(benchmark::State& state) {
    CTransformatTs tf(TRANSFORMAT_PRIVATE, TRANSFORMAT_TS);
    if (tf.setParameter(TransformatParameterEx("", 0)) != 0) {
        state.SkipWithError("setParameter failed");
        return;
    }
    CMediaFrame f;
    runPieces(state, [&](CMediaFrame& in) {
        size_t n = 0;
        if (tf.putPacket(0, in) == 1)
            while (tf.getPacket(0, f) == 0) {
                benchmark::DoNotOptimize(f.getBuffer());
                ++n;
            }
        return n;
    });
}
BENCHMARK(BM_TsTransformat8Mbit);
