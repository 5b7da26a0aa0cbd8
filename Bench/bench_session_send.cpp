// The session's send step per frame: a converted frame of interleaved RTP
// packets through doSend into a channel that only counts, without and with
// SRTP (AES_CM_128_HMAC_SHA1_80), beside a memcpy of the same bytes; then a
// connection's send backlog taking and giving out the same frame. Bytes per
// second and heap allocations per frame and per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Security/SrtpStream.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Media/MediaSessionImpl.h"
#include "MemcpyBaseline.h"
#include "Transport/TransportChannelBase.h"

using namespace Norvi::Corvalent;

namespace {

constexpr size_t kPayload = 1400;
// Must equal the last four bytes of the RTP header that frameOf writes (0xBE, 0x7C, 0x00, 0x02),
// because protectStream binds its key to this SSRC. Change both together.
constexpr uint32_t kSsrc = 0xBE7C0002;

class CountingChannel : public CTransportChannel {
public:
    ~CountingChannel() override = default;
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback) override { return 0; }
    int sendMedia(const CMediaFrame& f, int, int) override {
        bytes += f.size();
        // Marks the buffer pointer as used, so the compiler must keep the work behind it, while no
        // payload byte is read here.
        benchmark::DoNotOptimize(f.getBuffer());
        return 0;
    }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
    uint64_t bytes = 0;
};

// Builds packets of 4 interleave bytes, 12 RTP header bytes and kPayload bytes, 1416 each, so 12
// packets give 16992 bytes. The RTP sequence number is the packet's index i, and renumber relies
// on this fixed stride.
CMediaFrame frameOf(int packets, int type) {
    std::vector<unsigned char> all;
    for (int i = 0; i < packets; ++i) {
        // The interleave length leaves out its own 4 bytes: 12 + 1400 = 1412, stored high byte
        // first as 0x05, 0x84.
        const size_t len = 12 + kPayload;
        const unsigned char head[16] = {'$', 0, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len),
                                        0x80, 96, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i),
                                        0, 0, 0x10, 0, 0xBE, 0x7C, 0x00, 0x02};
        all.insert(all.end(), head, head + 16);
        for (size_t k = 0; k < kPayload; ++k) all.push_back(static_cast<unsigned char>(k * 31 + i));
    }
    CMediaFrame f(static_cast<unsigned int>(all.size()), 0);
    f.putBuffer(all.data(), static_cast<unsigned int>(all.size()));
    f.setType(type);
    return f;
}

// Packets carry increasing sequence numbers from frame to frame (SRTP index).
void renumber(CMediaFrame& f, int packets, uint16_t& seq) {
    // Valid only for a frame from frameOf with the same packet count. Offsets 6 and 7 are the RTP
    // sequence field, bytes 2 and 3 behind the 4-byte interleave head. seq belongs to the caller,
    // so the next frame goes on where this one stopped, and after 65535 it wraps to 0.
    unsigned char* p = f.getBuffer();
    for (int i = 0; i < packets; ++i, p += 16 + kPayload) {
        p[6] = static_cast<unsigned char>(seq >> 8);
        p[7] = static_cast<unsigned char>(seq);
        ++seq;
    }
}

Norvi::Component::TComPtr<ISrtpStream> protectStream() {
    Norvi::Component::TComPtr<ISrtpStream> s(CSrtpStream::create());
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = 1;
    for (int i = 0; i < 30; ++i) cfg.encryptConfig.key[i] = static_cast<unsigned char>(0x21 + i * 7);
    cfg.encryptConfig.keyLen = 30;
    cfg.ssrc = kSsrc;
    s->setSrtpKeyConfig(cfg);
    return s;
}

void finish(benchmark::State& state, int packets, size_t frameBytes, uint64_t allocsBefore) {
    // Counted before the counters are set: setting them allocates.
    const double allocs = static_cast<double>(corvalent_bench::allocationCount() - allocsBefore);
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frameBytes));
    state.counters["allocs/frame"] = allocs / n;
    state.counters["allocs/packet"] = allocs / (n * packets);
}

void sendStep(benchmark::State& state, bool srtp) {
    const int packets = static_cast<int>(state.range(0));
    CountingChannel channel;
    CMediaSessionImpl s(nullptr, nullptr);
    {
        // The transport pointer is set under the session's mutex, and the block ends the lock
        // before a frame goes through the session.
        Norvi::Ostrel::CGuard g(s.m_mutex);
        s.m_transport = &channel;
    }
    MediaInfo& m = s.m_data_info.media_info[0];
    m.enable = 1;
    m.rtp_channel = 0;
    if (srtp) {
        Norvi::Ostrel::CGuard g(s.m_srtp[0].mutex);
        s.m_srtp[0].protect = protectStream();
    }
    CMediaFrame first = frameOf(packets, 'I');
    s.onDataSourceFrame(0, first);  // opens the gate
    CMediaFrame frame = frameOf(packets, 'P');
    uint16_t seq = 0;
    // Read after the setup and the key frame, so their allocations stay out of the per-frame
    // figures.
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        // Only the SRTP run needs fresh sequence numbers. They are written with the clock stopped,
        // so both runs time the send step alone.
        if (srtp) {
            state.PauseTiming();
            renumber(frame, packets, seq);
            state.ResumeTiming();
        }
        s.onDataSourceFrame(0, frame);
    }
    finish(state, packets, frame.size(), before);
    // The channel lives on this stack, so the session must let go of it first. Locals end in
    // reverse order: this guard unlocks, then the session is destroyed, then the channel.
    Norvi::Ostrel::CGuard g(s.m_mutex);
    s.m_transport = nullptr;
}

void BM_SendStepPlain(benchmark::State& state) { sendStep(state, false); }
void BM_SendStepSrtp(benchmark::State& state) { sendStep(state, true); }

void BM_Memcpy(benchmark::State& state) {
    corvalent_bench::memcpyLoop(state, static_cast<size_t>(state.range(0)) * (16 + kPayload));
}

// One frame pushed into a connection's backlog and written out in 64 KB bites.
void BM_BacklogPushDrain(benchmark::State& state) {
    const int packets = static_cast<int>(state.range(0));
    SendBacklog b;
    const CMediaFrame frame = frameOf(packets, 'P');
    const uint64_t before = corvalent_bench::allocationCount();
    SendBacklog::Chunk c;
    for (auto _ : state) {
        b.pushMedia(frame);
        while (b.next(c)) {
            benchmark::DoNotOptimize(c.frame.getBuffer() + c.offset);
            // Takes at most 65536 bytes per step. If next offers all that is left of a 141600-byte
            // frame, the steps are 65536, 65536 and 10528.
            b.consumed(c.length < 65536 ? c.length : 65536);
        }
    }
    finish(state, packets, frame.size(), before);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(1)->Arg(12)->Arg(100);
BENCHMARK(BM_SendStepPlain)->Arg(1)->Arg(12)->Arg(100);
BENCHMARK(BM_SendStepSrtp)->Arg(1)->Arg(12)->Arg(100);
BENCHMARK(BM_BacklogPushDrain)->Arg(1)->Arg(12)->Arg(100);
