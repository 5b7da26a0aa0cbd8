// Separator framing of 1400-byte interleaved RTP frames under both memory
// policies, and of private frames with 32-bit lengths (1400-byte payloads and
// 100000-byte ones received straight into their frames), in bytes per second
// and heap allocations per frame beside a memcpy of the same bytes; and SDP parse and build of a typical two-media
// description (ns and allocations per operation).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Protocol/PVSeparator.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Protocol/SdpParser.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"

using namespace Norvi::Corvalent;

namespace {

// Builds its input streams and the SDP text up front, then times only the work on them, each group
// beside a plain copy of the same bytes. In the framing loops the data goes from the source block
// into the room getBuffer offers, separate cuts it, and getFrames hands out the results. A
// separator lives through all iterations of its run, so a round starts in the state the last one
// left, which works because each source block ends on a frame boundary. Allocation counts are
// differences of one running counter, read before the loop and after it.
constexpr size_t kPayload = 1400;
constexpr size_t kFrame = kPayload + 4;
constexpr size_t kFramesPerReceive = 20;  // what one recv of a busy connection brings

std::vector<unsigned char> makeFrames() {
    std::vector<unsigned char> s;
    for (size_t i = 0; i < kFramesPerReceive; ++i) {
        s.push_back('$');
        s.push_back(static_cast<unsigned char>(i & 1));
        // The length is big-endian and counts the payload alone, not the four head bytes: 1400 is
        // 0x0578, sent as 0x05, 0x78. One block is thus 20 * 1404 = 28080 bytes.
        s.push_back(static_cast<unsigned char>(kPayload >> 8));
        s.push_back(static_cast<unsigned char>(kPayload & 0xFF));
        for (size_t k = 0; k < kPayload; ++k) s.push_back(static_cast<unsigned char>(k));
    }
    return s;
}

// Private frames of `payload` bytes, alternating plain heads and heads with an
// extension block naming a data type; about 28000 bytes, at least two frames.
std::vector<unsigned char> makeQvFrames(size_t payload) {
    std::vector<unsigned char> s;
    auto be32 = [&](uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<unsigned char>(v >> sh));
    };
    // 1400 gives 28000 / 1400 = 20 frames. 100000 gives 0, which the lower bound lifts to 2, so
    // that both head forms occur at this size as well.
    const size_t count = std::max<size_t>(2, 28000 / payload);
    for (size_t i = 0; i < count; ++i) {
        s.push_back('$');
        if (i & 1) {
            s.push_back(0xFF);
            // The length takes in what stands between the length field and the payload: channel
            // (1), flag (1) and two 32-bit words (8), 10 bytes in all. For a payload of 1400 it
            // reads 1410, where the plain head reads 1400.
            be32(static_cast<uint32_t>(payload + 10));
            s.push_back(1);  // channel
            s.push_back(0);  // flag: a data type follows
            be32(4);
            be32(9);
        } else {
            s.push_back(0);
            be32(static_cast<uint32_t>(payload));
        }
        for (size_t k = 0; k < payload; ++k) s.push_back(static_cast<unsigned char>(k));
    }
    return s;
}

void quiet() {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
}

// An array, not a pointer, because the benchmarks take the text length from sizeof; sizeof - 1
// leaves out the closing NUL.
const char kTwoMedia[] =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 192.168.1.20\r\n"
    "s=Camera\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "b=AS:4000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAPA8YMZY,aOvjyyLA; "
    "profile-level-id=640028\r\n"
    "a=framerate:25\r\n"
    "a=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "b=AS:128\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1210\r\n"
    "a=control:trackID=1\r\n";

} // namespace

static void BM_MemcpyInterleavedBytes(benchmark::State& state) {
    const std::vector<unsigned char> src = makeFrames();
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        // Without these two calls the compiler could see that dst is never read and drop the copy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyInterleavedBytes);

// Each iteration receives one block of frames (the copy into the separator's
// buffer stands for recv) and reads the frames where they are handed out; the
// next separate takes their memory back when nobody kept them.
static void BM_SeparatorFraming(benchmark::State& state) {
    quiet();
    const std::vector<unsigned char> src = makeFrames();
    CRtspSeparator sep;
    // The argument picks the policy: 0 is MinMemPolicy, 1 is IFrameSizePolicy. It is set before
    // the first getBuffer.
    sep.setDynMem(state.range(0) ? IStreamSeparator::IFrameSizePolicy : IStreamSeparator::MinMemPolicy);
    uint64_t frames = 0;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        size_t off = 0;
        while (off < src.size()) {
            int freeLen = 0;
            unsigned char* buf = sep.getBuffer(freeLen);
            if (!buf) {
                state.SkipWithError("no receive room");
                return;
            }
            // The free room can be smaller than what is left of the block, and the cut may fall
            // inside a frame; the separator has to hold the started frame until the next pass
            // brings the rest.
            const size_t k = std::min(static_cast<size_t>(freeLen), src.size() - off);
            std::memcpy(buf, src.data() + off, k);
            off += k;
            const int n = sep.separate(static_cast<unsigned>(k));
            int count = 0;
            IStreamSeparator::SeparatorFrame* out = sep.getFrames(count);
            for (int i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(out[i].frame.getBuffer());
            }
            frames += static_cast<uint64_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    // No warm-up round precedes the loop, so allocations of the first passes count too and thin
    // out as the iterations grow. The 1 only guards the division when no frame came out.
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(corvalent_bench::allocationCount() - before) / static_cast<double>(frames ? frames : 1));
}
BENCHMARK(BM_SeparatorFraming)->Arg(0)->Arg(1)->ArgName("windows");

static void BM_MemcpyQvBytes(benchmark::State& state) {
    // The argument is the payload size; with heads the block is 28220 bytes at 1400 and 200022 at
    // 100000.
    const std::vector<unsigned char> src = makeQvFrames(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyQvBytes)->Arg(1400)->Arg(100000)->ArgName("payload");

// The private separator as the transport drives it: receive where getBuffer
// says (the window or the frame being completed), separate, take the frames.
static void BM_QvSeparatorFraming(benchmark::State& state) {
    quiet();
    const std::vector<unsigned char> src = makeQvFrames(static_cast<size_t>(state.range(0)));
    CQVSeparator sep;
    uint64_t frames = 0;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        size_t off = 0;
        while (off < src.size()) {
            int freeLen = 0;
            unsigned char* buf = sep.getBuffer(freeLen);
            if (!buf) {
                state.SkipWithError("no receive room");
                return;
            }
            const size_t k = std::min(static_cast<size_t>(freeLen), src.size() - off);
            std::memcpy(buf, src.data() + off, k);
            off += k;
            int n = sep.separate(static_cast<unsigned>(k));
            // One call of separate need not use up the buffer. While frames come out and bytes
            // remain, separate(0) goes on with what is already there, with no new data. Zero
            // frames sends control back to the outer loop for more bytes, and a negative result
            // ends the loop and fails the run.
            while (n >= 0) {
                int count = 0;
                IStreamSeparator::SeparatorFrame* out = sep.getFrames(count);
                for (int i = 0; i < n; ++i) {
                    benchmark::DoNotOptimize(out[i].frame.getBuffer());
                }
                frames += static_cast<uint64_t>(n);
                if (n == 0 || sep.isBufferEmpty()) break;
                n = sep.separate(0);
            }
            if (n < 0) {
                state.SkipWithError("framing failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(corvalent_bench::allocationCount() - before) / static_cast<double>(frames ? frames : 1));
}
BENCHMARK(BM_QvSeparatorFraming)->Arg(1400)->Arg(100000)->ArgName("payload");

static void BM_SdpParseTwoMedia(benchmark::State& state) {
    quiet();
    CSdpParser p;
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        // The one parser takes the text anew in each pass, so the figures include what attach does
        // with the description it held before.
        p.attach(kTwoMedia);
        benchmark::DoNotOptimize(p.getMediaTotal());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (sizeof(kTwoMedia) - 1)));
    state.counters["allocs_per_parse"] =
        benchmark::Counter(static_cast<double>(corvalent_bench::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SdpParseTwoMedia);

static void BM_SdpBuildTwoMedia(benchmark::State& state) {
    quiet();
    CSdpParser p;
    // Parsed once outside the loop, so only getStream is timed. The byte rate uses the length of
    // the source text, not of the text built.
    p.attach(kTwoMedia);
    for (auto _ : state) benchmark::DoNotOptimize(p.getStream());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (sizeof(kTwoMedia) - 1)));
}
BENCHMARK(BM_SdpBuildTwoMedia);

static void BM_MemcpySdpText(benchmark::State& state) {
    char dst[sizeof(kTwoMedia)];
    for (auto _ : state) {
        std::memcpy(dst, kTwoMedia, sizeof(kTwoMedia));
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (sizeof(kTwoMedia) - 1)));
}
BENCHMARK(BM_MemcpySdpText);
