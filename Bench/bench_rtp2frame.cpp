// Received RTP packets through the depacketiser: a 200 KB H.264 frame in
// FU-A packets of 1400 bytes, 2 KB AAC frames, AAC packets of three AUs
// each (as ffmpeg's RTP muxer sends them), and the same H.264 frame in TS
// (seven 188-byte units per packet, sixteen frames a round) and in PS over
// RTP, each packet through PutPacket and every frame through GetFrame (TS and
// PS also through TakeFrameBlock, as the receive decoder takes them) and
// Reset, beside a memcpy of the same frame bytes. Reports frame bytes per
// second, packets per round and heap allocations per packet (steady state:
// none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "BenchFrames.h"
#include "MemcpyBaseline.h"
#include "Media/StreamParser/Frame2Ps.h"
#include "Media/StreamParser/Frame2Rtp.h"
#include "Media/StreamParser/Frame2Ts.h"
#include "Media/StreamParser/FrameBlockPool.h"
#include "Media/StreamParser/Rtp2Frame.h"
#include "Util/CodecTable.h"

using namespace Norvi::Corvalent;

namespace {

using corvalent_bench::memcpyLoop;

constexpr int kVideoBytes = 200 * 1024;
constexpr int kAudioBytes = 2 * 1024;
constexpr int kPacketLen = 1400;

std::vector<unsigned char> h264Frame() { return corvalent_bench::h264KeyFrame(kVideoBytes); }
std::vector<unsigned char> aacFrame() { return corvalent_bench::aacFrame(kAudioBytes); }

// Our packer's packets of two frames of the same bytes (timestamps one
// frame apart), so the loop can replay them with continuous numbering.
std::vector<std::vector<unsigned char>> packets(const std::vector<unsigned char>& frame, unsigned encType,
                                                uint32_t hz, unsigned frameType) {
    return corvalent_bench::rtpPackets(frame, encType, 96, hz, frameType, kPacketLen);
}

// The receive decoder's side of the demultiplexers' frame blocks: a pool of
// reused blocks, room for a private header in front.
class PoolSource : public DemuxBlockSource {
public:
    bool takeBlock(Norvi::Lumivo::CMediaFrame& block, unsigned int len) override { return m_pool.takeBlock(block, len); }
    unsigned int headRoom(uint32_t, bool) override { return 48; }
    unsigned int tailRoom() override { return 8; }

private:
    TFrameBlockPool<4> m_pool;
};

// handOut: each TS or PS frame is taken as the block it was gathered into
// (what the receive decoder does), else copied out by GetFrame.
void receiveLoop(benchmark::State& state, std::vector<std::vector<unsigned char>> pk, size_t frameBytes, int encType,
                 int audioRate, bool handOut = false) {
    if (pk.empty()) {
        state.SkipWithError("packer failed");
        return;
    }
    PoolSource source;
    CRtp2Frame r;
    if (handOut) r.SetBlockSource(&source);
    r.SetRtpParams(encType, 96, audioRate, 1, 90000);
    if (handOut && !r.HandsOutBlocks()) {
        state.SkipWithError("no frame blocks");
        return;
    }
    Norvi::Lumivo::CMediaFrame block;
    std::vector<unsigned char> out(frameBytes + 4096);
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto once = [&]() {
        // Renumber in place: one frame after the other, no loss.
        int written = 0;
        for (auto& p : pk) {
            p[2] = static_cast<unsigned char>(seq >> 8);
            p[3] = static_cast<unsigned char>(seq);
            p[4] = static_cast<unsigned char>(ts >> 24);
            p[5] = static_cast<unsigned char>(ts >> 16);
            p[6] = static_cast<unsigned char>(ts >> 8);
            p[7] = static_cast<unsigned char>(ts);
            ++seq;
            // 2: the frame of the earlier packets first, then this packet again.
            for (int res = r.PutPacket(p.data(), static_cast<int>(p.size())); res == 1 || res == 2;) {
                // The frame, and every further one of the same packets.
                do {
                    unsigned int at = 0;
                    const int n = handOut ? r.TakeFrameBlock(block, at, nullptr, 0)
                                          : r.GetFrame(out.data() + written, static_cast<int>(out.size()) - written,
                                                       nullptr, 0);
                    block = Norvi::Lumivo::CMediaFrame();  // the consumer lets the frame go
                    if (n < 0) return -1;
                    written += n;
                    r.Reset();
                } while (r.FramePending());
                res = res == 2 ? r.PutPacket(p.data(), static_cast<int>(p.size())) : 0;
            }
        }
        ts += 3600;
        benchmark::DoNotOptimize(out.data());
        return written;
    };
    // A TS frame ends only where the next begins: the first round hands out
    // one frame less, the second every byte of a round.
    once();
    if (once() != static_cast<int>(frameBytes)) state.SkipWithError("frame not rebuilt");
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = corvalent_bench::allocationCount() - before;
    const double count = static_cast<double>(pk.size());
    corvalent_bench::reportPackets(state, frameBytes, count, allocs);
}

} // namespace

static void BM_Memcpy200K(benchmark::State& state) { memcpyLoop(state, kVideoBytes); }
BENCHMARK(BM_Memcpy200K);

static void BM_Rtp2FrameH264FuA_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    receiveLoop(state, packets(frame, RTP_ENC_H264, 90000, 'I'), frame.size(), RTP_ENC_H264, 0);
}
BENCHMARK(BM_Rtp2FrameH264FuA_200K);

static void BM_Memcpy2K(benchmark::State& state) { memcpyLoop(state, kAudioBytes); }
BENCHMARK(BM_Memcpy2K);

static void BM_Rtp2FrameAac_2K(benchmark::State& state) {
    const auto frame = aacFrame();
    receiveLoop(state, packets(frame, RTP_ENC_AAC, 44100, 'A'), frame.size(), RTP_ENC_AAC, 44100);
}
BENCHMARK(BM_Rtp2FrameAac_2K);

namespace {
constexpr int kAusPerPacket = 3;
constexpr int kAuBytes = 370;
constexpr int kAdtsFramesBytes = kAusPerPacket * (kAuBytes + 7);

// One RTP packet of kAusPerPacket raw AUs (AAC-hbr), with the marker.
std::vector<std::vector<unsigned char>> severalAusPacket() {
    std::vector<unsigned char> p = {0x80, 0x80 | 96, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    p.push_back(0);
    p.push_back(static_cast<unsigned char>(16 * kAusPerPacket));
    for (int i = 0; i < kAusPerPacket; ++i) {
        p.push_back(static_cast<unsigned char>(kAuBytes >> 5));
        p.push_back(static_cast<unsigned char>((kAuBytes & 31) << 3));
    }
    while (p.size() < static_cast<size_t>(12 + 2 + 2 * kAusPerPacket + kAusPerPacket * kAuBytes))
        p.push_back(static_cast<unsigned char>(p.size() * 7));
    return {p};
}
} // namespace

static void BM_MemcpyAac3Aus(benchmark::State& state) { memcpyLoop(state, kAdtsFramesBytes); }
BENCHMARK(BM_MemcpyAac3Aus);

// Each AU of the packet its own ADTS frame, through FramePending.
static void BM_Rtp2FrameAac3AusPerPacket(benchmark::State& state) {
    receiveLoop(state, severalAusPacket(), kAdtsFramesBytes, RTP_ENC_AAC, 44100);
}
BENCHMARK(BM_Rtp2FrameAac3AusPerPacket);

namespace {
constexpr int kTsFrames = 16;  // continuity counters run round without a gap
constexpr int kTsUnitsPerPacket = 7;

// kTsFrames frames in TS, seven units per RTP packet (PT 96, as the receiver is set), each frame's
// last packet with the marker.
std::vector<std::vector<unsigned char>> tsOverRtp(const std::vector<unsigned char>& frame) {
    CFrame2Ts ts;
    ts.SetPackParams(2, 8, 7);
    std::vector<std::vector<unsigned char>> out;
    for (int i = 0; i < kTsFrames; ++i) {
        if (ts.PutFrame(frame.data(), static_cast<uint32_t>(frame.size()), RTP_ENC_H264, 40 * i, 'I') != 0) return {};
        const unsigned char* b = ts.GetTsBuffer();
        const int len = ts.GetAllPackLen();
        for (int off = 0; off < len; off += 188 * kTsUnitsPerPacket) {
            const int n = std::min(len - off, 188 * kTsUnitsPerPacket);
            const bool last = off + n >= len;
            std::vector<unsigned char> p = {0x80, static_cast<unsigned char>((last ? 0x80 : 0) | 96), 0, 0, 0, 0, 0, 0,
                                            0x12, 0x34, 0x56, 0x78};
            p.insert(p.end(), b + off, b + off + n);
            out.push_back(std::move(p));
        }
    }
    return out;
}

std::vector<unsigned char> psUnit(const std::vector<unsigned char>& frame) {
    CFrame2Ps ps;
    ps.SetPackParams(2, 8, 8000, 8388608);
    if (ps.PutFrame(frame.data(), static_cast<uint32_t>(frame.size()), RTP_ENC_H264, 0, 'I') != 0) return {};
    return std::vector<unsigned char>(ps.GetPsBuffer(), ps.GetPsBuffer() + ps.GetAllPackLen());
}
} // namespace

static void BM_Memcpy200KTimes16(benchmark::State& state) { memcpyLoop(state, kVideoBytes * kTsFrames); }
BENCHMARK(BM_Memcpy200KTimes16);

// TS over RTP: the demultiplexer gathers each frame, GetFrame hands it out.
static void BM_Rtp2FrameTsOverRtp_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    // Our TS packer sets an access unit delimiter (6 bytes) before each frame.
    receiveLoop(state, tsOverRtp(frame), (frame.size() + 6) * kTsFrames, RTP_ENC_TS, 0);
}
BENCHMARK(BM_Rtp2FrameTsOverRtp_200K);

// The same, each frame taken as the block the demultiplexer gathered it into.
static void BM_Rtp2FrameTsOverRtpBlocks_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    receiveLoop(state, tsOverRtp(frame), (frame.size() + 6) * kTsFrames, RTP_ENC_TS, 0, true);
}
BENCHMARK(BM_Rtp2FrameTsOverRtpBlocks_200K);

// PS over RTP: one PS unit per frame, cut by our packer.
static void BM_Rtp2FramePsOverRtp_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    const auto unit = psUnit(frame);
    if (unit.empty()) {
        state.SkipWithError("PS packer failed");
        return;
    }
    receiveLoop(state, packets(unit, RTP_ENC_PS, 90000, 'I'), frame.size(), RTP_ENC_PS, 0);
}
BENCHMARK(BM_Rtp2FramePsOverRtp_200K);

// The same, each frame taken as the block the demultiplexer gathered it into.
static void BM_Rtp2FramePsOverRtpBlocks_200K(benchmark::State& state) {
    const auto frame = h264Frame();
    const auto unit = psUnit(frame);
    if (unit.empty()) {
        state.SkipWithError("PS packer failed");
        return;
    }
    receiveLoop(state, packets(unit, RTP_ENC_PS, 90000, 'I'), frame.size(), RTP_ENC_PS, 0, true);
}
BENCHMARK(BM_Rtp2FramePsOverRtpBlocks_200K);
