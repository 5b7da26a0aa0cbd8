// Received RTP through the data sink: a 200 KB H.264 frame in FU-A packets of
// 1400 bytes, each packet through CDataSink::putPacket with receiver-report and
// host statistics on, beside a memcpy of the same frame bytes. "pass-through"
// hands the packets themselves to the host (the sink's own cost: routing and
// statistics); "to frames" rebuilds private frames with the built-in receive
// converter. Reports frame bytes per second and heap allocations per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchFrames.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/Data/DataSink.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Ostrel/LogFilter.h"
#include "Util/CodecTable.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

// One H.264 key frame is packed into RTP once, and sinkLoop then pushes the same packets through a
// CDataSink over and over while Host adds up the bytes that come back. The two sink benchmarks
// differ only in the destination type they pass to attach. Before each push the packet's sequence
// number and timestamp are rewritten in place, so the repeats look like one continuous stream. Two
// untimed passes come first; the second must return at least the frame's size or the run is
// skipped.
constexpr int kVideoBytes = 200 * 1024;
constexpr int kPacketLen = 1400;

const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

std::vector<unsigned char> h264Frame() { return corvalent_bench::h264KeyFrame(kVideoBytes); }

std::vector<CMediaFrame> packets(const std::vector<unsigned char>& frame) {
    return corvalent_bench::rtpPacketFrames(frame, RTP_ENC_H264, 96, 90000, 'I', kPacketLen);
}

// The counter is cleared at the start of each pass, so its value afterwards is what that pass
// alone delivered.
struct Host {
    size_t bytes = 0;
    void frame(int, CMediaFrame& f) { bytes += f.size(); }
};

struct SinkDeleter {
    void operator()(CDataSink* s) const { s->destroy(); }
};

void sinkLoop(benchmark::State& state, int dstType) {
    initCorvalentParseCreaterComponent();
    initCorvalentRtpReceptionStatsComponent();
    CPrintLog::instance()->setConsoleLog(false);
    Ostrel::setLogFilterLevel(-1);
    const auto frame = h264Frame();
    std::vector<CMediaFrame> pk = packets(frame);
    if (pk.empty()) {
        state.SkipWithError("packer failed");
        return;
    }
    Host host;
    // Declared after host, so it is destroyed first, while the callback's pointer to host is still
    // valid.
    std::unique_ptr<CDataSink, SinkDeleter> sink(CDataSink::create());
    TransformatParameterEx param(kSdp, 0);
    param.kind = 3;
    sink->attach(dstType, CDataSink::FrameProc(&host, &Host::frame), CDataSink::FrameProc());
    if (sink->init(TRANSFORMAT_RTP, param, TransformatCreateProc(), true, true) != 0) {
        state.SkipWithError("no receive converter for this pair in this build");
        return;
    }
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto once = [&]() {
        host.bytes = 0;
        for (CMediaFrame& f : pk) {
            unsigned char* b = f.getBuffer();
            // RTP keeps the sequence number in bytes 2-3 and the timestamp in bytes 4-7, high byte
            // first: sequence 0x0102 is stored as 01 02. The 16-bit counter wraps from 65535 to 0,
            // as RTP expects.
            b[2] = static_cast<unsigned char>(seq >> 8);
            b[3] = static_cast<unsigned char>(seq);
            b[4] = static_cast<unsigned char>(ts >> 24);
            b[5] = static_cast<unsigned char>(ts >> 16);
            b[6] = static_cast<unsigned char>(ts >> 8);
            b[7] = static_cast<unsigned char>(ts);
            ++seq;
            sink->putPacket(0, f);
        }
        // The packets of one pass share a timestamp. At the 90000 Hz clock, 3600 ticks are 40 ms,
        // which is 25 frames a second.
        ts += 3600;
        return host.bytes;
    };
    // This pass's result is ignored, so a frame that only comes out once the next one begins does
    // not fail the check below.
    once();
    if (once() < frame.size()) {
        state.SkipWithError("frame not rebuilt");
        return;
    }
    // Read after set-up and both warm-up passes, so their allocations stay out of the figure.
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(once());
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    const double count = static_cast<double>(pk.size());
    corvalent_bench::reportPackets(state, frame.size(), count, allocs);
}

} // namespace

static void BM_Memcpy200K(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kVideoBytes); }
BENCHMARK(BM_Memcpy200K);

static void BM_SinkPassThrough_200K(benchmark::State& state) { sinkLoop(state, TRANSFORMAT_RTP); }
BENCHMARK(BM_SinkPassThrough_200K);

static void BM_SinkToFrames_200K(benchmark::State& state) { sinkLoop(state, TRANSFORMAT_PRIVATE); }
BENCHMARK(BM_SinkToFrames_200K);
