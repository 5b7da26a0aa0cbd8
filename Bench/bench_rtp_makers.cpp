// Received RTP back into frames: a 200 KB H.264 frame in FU-A packets of
// 1400 bytes and 2 KB AAC frames, through the payload makers and written out
// once, as the depacketiser's GetFrame does, beside a memcpy of the same
// bytes. Reports frame bytes per second and heap allocations per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "BenchFrames.h"
#include "MemcpyBaseline.h"
#include "Media/StreamParser/RtpCutter.h"
#include "Media/StreamParser/RtpMaker.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_bench::memcpyLoop;

// Payloads are prepared once outside the timed loop, which then measures only the way back: nodes
// are reset and pointed at the payloads, a maker works on them, and makebuf writes the result into
// one output buffer. The nodes hold plain pointers, so the payload vectors must outlive the loop.
// makeLoop handles one frame spread over many packets, BM_MakeAac3AusPerPacket several frames out
// of one packet. In both, an untimed first round checks the rebuilt size and keeps first-use
// allocations out of the count.
constexpr int kVideoBytes = 200 * 1024;
constexpr int kAudioBytes = 2 * 1024;
constexpr int kPayload = 1400;

std::vector<unsigned char> h264Frame() { return corvalent_bench::h264KeyFrame(kVideoBytes); }

std::vector<unsigned char> aacFrame() { return corvalent_bench::aacFrame(kAudioBytes); }

// The payloads of the packets the cutter makes, each in a buffer of its own.
template <class Cut>
std::vector<std::vector<unsigned char>> received(const std::vector<unsigned char>& frame, Cut cut) {
    RtpPackList send;
    // The cutter fills nodes from the head on and returns how many it used; with zero or less the
    // result stays empty.
    const int n = cut(send.head(), frame.data(), static_cast<int>(frame.size()));
    std::vector<std::vector<unsigned char>> out;
    for (int i = 0; i < n; ++i) {
        const RtpPackNode* node = send.at(i);
        // The send list ends with this function, so each payload is written out into a vector
        // sized by getPackLen.
        std::vector<unsigned char> p(static_cast<size_t>(getPackLen(node)));
        makePayload(node, p.data(), static_cast<int>(p.size()), 1);
        out.push_back(std::move(p));
    }
    return out;
}

// Make is called with the head node and the packet count and must return 1 for success.
template <class Make>
void makeLoop(benchmark::State& state, const std::vector<std::vector<unsigned char>>& packets, size_t frameBytes,
              Make make) {
    // List and output buffer live outside the round, so later rounds reuse them instead of setting
    // them up again.
    RtpPackList list;
    std::vector<unsigned char> out(frameBytes + 4096);
    const int count = static_cast<int>(packets.size());
    auto once = [&]() {
        // What the depacketiser does per packet: reset the node, point it at the payload.
        RtpPackNode* n = list.head();
        for (int i = 0; i < count; ++i) {
            // The same nodes come round again, so what the maker left in them last time has to be
            // cleared before the new payload is set.
            resetPackNode(n);
            n->rtp = packets[static_cast<size_t>(i)].data();
            n->rtp_len = static_cast<int>(packets[static_cast<size_t>(i)].size());
            // No step after the last packet, so the list is not asked for a node beyond count.
            if (i + 1 < count) n = nextPackNode(n);
        }
        if (make(list.head(), count) != 1) state.SkipWithError("maker failed");
        int off = 0;
        // Nodes are written in packet order, each one right behind the last; the sum of the
        // returned lengths is the frame size that the check below compares.
        for (int i = 0; i < count; ++i)
            off += makebuf(list.at(i), out.data() + off, static_cast<int>(out.size()) - off, nullptr, 1);
        benchmark::DoNotOptimize(out.data());
        return off;
    };
    // Only the length is compared with the original frame, not the content.
    if (once() != static_cast<int>(frameBytes)) state.SkipWithError("frame not rebuilt");
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    corvalent_bench::reportPackets(state, frameBytes, count, allocs);
}


} // namespace

static void BM_Memcpy200K(benchmark::State& state) { memcpyLoop(state, kVideoBytes); }
BENCHMARK(BM_Memcpy200K);

static void BM_MakeH264FuA_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    const auto packets = received(frame, [](RtpPackNode* n, const unsigned char* d, int len) {
        return rtpCutH264(n, d, len, 'I', 0, kPayload);
    });
    // Captured by reference, so every round hands the maker the same structure.
    HdVideoInfo hd{};
    makeLoop(state, packets, frame.size(), [&](RtpPackNode* n, int count) { return rtpMakeH264(n, count, &hd, 0, 1); });
}
BENCHMARK(BM_MakeH264FuA_200K);

static void BM_Memcpy2K(benchmark::State& state) { memcpyLoop(state, kAudioBytes); }
BENCHMARK(BM_Memcpy2K);

static void BM_MakeAac_2K(benchmark::State& state) {
    const auto frame = aacFrame();
    const auto packets = received(frame, [](RtpPackNode* n, const unsigned char* d, int len) {
        return rtpCutAac(n, d, len, kPayload);
    });
    RtpAudioInfo info{};
    uint32_t rate = 0;
    makeLoop(state, packets, frame.size(),
             [&](RtpPackNode* n, int count) { return rtpMakeAac(n, count, 44100, 2, &info, &rate); });
}
BENCHMARK(BM_MakeAac_2K);

namespace {
constexpr int kAusPerPacket = 3;  // as ffmpeg's RTP muxer sends 44.1 kHz stereo
constexpr int kAuBytes = 370;
// Each raw AU gains a 7-byte ADTS header on output: 3 * (370 + 7) = 1131 bytes.
constexpr int kAdtsFramesBytes = kAusPerPacket * (kAuBytes + 7);

// One AAC-hbr payload of kAusPerPacket raw AUs.
std::vector<unsigned char> severalAus() {
    // The first two bytes give the length of the AU headers in bits, not bytes: 3 * 16 = 48, which
    // fits the low byte.
    std::vector<unsigned char> p = {0, static_cast<unsigned char>(16 * kAusPerPacket)};
    for (int i = 0; i < kAusPerPacket; ++i) {
        // A 16-bit AU header holds 13 bits of size and 3 bits of index. For 370 the bytes are 11
        // and 18 << 3 = 144, leaving the index bits zero.
        p.push_back(static_cast<unsigned char>(kAuBytes >> 5));
        p.push_back(static_cast<unsigned char>((kAuBytes & 31) << 3));
    }
    // Filler brings the payload to 2 + 6 + 1110 = 1118 bytes, just what the headers announce.
    while (p.size() < static_cast<size_t>(2 + 2 * kAusPerPacket + kAusPerPacket * kAuBytes))
        p.push_back(static_cast<unsigned char>(p.size() * 7));
    return p;
}
} // namespace

static void BM_MemcpyAac3Aus(benchmark::State& state) { memcpyLoop(state, kAdtsFramesBytes); }
BENCHMARK(BM_MemcpyAac3Aus);

// Every AU of the packet made and written as its own ADTS frame.
static void BM_MakeAac3AusPerPacket(benchmark::State& state) {
    const auto payload = severalAus();
    RtpPackList list;
    std::vector<unsigned char> out(kAdtsFramesBytes + 64);
    RtpAudioInfo info{};
    uint32_t rate = 0;
    auto once = [&]() {
        RtpPackNode* n = list.head();
        resetPackNode(n);
        n->rtp = payload.data();
        n->rtp_len = static_cast<int>(payload.size());
        // The count comes from the payload's own headers, so a wrong count shows up in the size
        // check after the first round.
        const int aus = rtpAacAuCount(n);
        int off = 0;
        for (int au = 0; au < aus; ++au) {
            uint32_t index = 0;
            // One node serves all AUs in turn, so each must be written out by makebuf before the
            // maker is called for the next.
            if (rtpMakeAacAu(n, 1, au, 44100, 2, &info, &rate, &index) != 1) state.SkipWithError("maker failed");
            off += makebuf(n, out.data() + off, static_cast<int>(out.size()) - off, nullptr, 1);
        }
        benchmark::DoNotOptimize(out.data());
        return off;
    };
    if (once() != kAdtsFramesBytes) state.SkipWithError("frames not rebuilt");
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    // Bytes are counted as ADTS output, 1131 a round, to match the memcpy case, not as the 1118
    // payload bytes read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAdtsFramesBytes);
    state.counters["aus_per_packet"] = benchmark::Counter(kAusPerPacket);
    // One round is one packet, so dividing by the iterations already gives allocations per packet.
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MakeAac3AusPerPacket);
