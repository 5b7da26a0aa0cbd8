// Private frames through a transformat channel to 1 and to 8 consumers, cut as
// TS (7 x 188 bytes a packet) and as RTP (1400 bytes a packet): frame
// procedures (callback mode) and stream senders (buffered mode). Bytes per
// second of the frames put in, beside a memcpy of the same frame, and heap
// allocations per packet. The converter is a stand-in that cuts each frame into
// windows sharing its bytes, so what is measured is the channel's own cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "Media/Transformat/TransformatChannel.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Util/FrameState.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Quorvane/MediaSender.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

constexpr int kPayloadBytes = 64 * 1024;
constexpr unsigned int kTsPacket = 7 * 188;
constexpr unsigned int kRtpPacket = 1400;

// Cuts each frame into packets of a fixed size that share the frame's bytes.
class WindowTransformat : public ITransformat {
public:
    explicit WindowTransformat(unsigned int packetSize) : m_packetSize(packetSize) {}
    int setParameter(const TransformatParameterEx&) override { return 0; }
    int putPacket(int, CMediaFrame& frame) override {
        m_source = frame.getPacket();
        m_offset = 0;
        return m_source.valid() ? 1 : -1;
    }
    int getPacket(int, CMediaFrame& out) override {
        const unsigned int size = m_source.size();
        if (m_offset >= size) return -1;
        const unsigned int len = size - m_offset < m_packetSize ? size - m_offset : m_packetSize;
        out = CMediaFrame(m_source, m_offset, len);
        out.setDataType(4);
        m_offset += len;
        return 0;
    }
    void destroy() override { delete this; }
    // Windows carry no packet attributes of their own; only the frame's own ones are copied.
    void setFrameInfo(CMediaFrame& src, CMediaFrame& dst) override {
        dst.setLevel(src.getLevel());
        dst.setFrameFlag(src.getFrameFlag());
    }
    unsigned int packetsPerFrame(unsigned int frameBytes) const {
        return (frameBytes + m_packetSize - 1) / m_packetSize;
    }

private:
    const unsigned int m_packetSize;
    Lumivo::CMediaFrame m_source;
    unsigned int m_offset = 0;
};

// A private video frame as a host source hands it in.
CMediaFrame makePrivateFrame() {
    CQVFrame qv;
    qv.SetFrameType('P');
    qv.SetQVType(2);
    qv.SetFrameRes(1920, 1080);
    qv.SetFrameRate(25);
    qv.setOptimizingFlag(1);
    int head = 0;
    const int total = qv.SetLength(kPayloadBytes, head);
    std::vector<unsigned char> bytes(static_cast<size_t>(total), 0);
    for (int i = 0; i < kPayloadBytes; ++i) bytes[static_cast<size_t>(head + i)] = static_cast<unsigned char>(i * 13);
    qv.Make(bytes.data(), total);
    CMediaFrame f(static_cast<unsigned int>(total), CMediaFrame::packetMemory);
    f.putBuffer(bytes.data(), static_cast<unsigned int>(total));
    f.setType('P');
    f.setSequence(1);
    return f;
}

// A frame procedure that reads each packet's first and last byte.
struct Reader {
    uint64_t bytes = 0;
    unsigned int sum = 0;
    void onFrame(int, CMediaFrame& f) {
        const unsigned char* b = f.getBuffer();
        const unsigned int n = f.size();
        sum += b[0] + b[n - 1];
        bytes += n;
    }
};

// A sink that takes the bytes as a socket would, without keeping them; one
// cache line each, as the sockets of separate senders share none.
struct alignas(64) CountingSink {
    std::atomic<uint64_t> bytes{0};
    int write(const unsigned char*, unsigned int n) {
        bytes.fetch_add(n, std::memory_order_relaxed);
        return static_cast<int>(n);
    }
};

struct ChannelDeleter {
    void operator()(CTransformatChannel* c) const { c->destroy(); }
};

void report(benchmark::State& state, uint64_t allocsBefore, unsigned int frameBytes, unsigned int packets) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frameBytes);
    const double totalPackets = static_cast<double>(state.iterations()) * packets;
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(corvalent_bench::allocationCount() - allocsBefore) / totalPackets);
    state.counters["packets_per_frame"] = packets;
}

const char* kindName(unsigned int packetSize) { return packetSize == kTsPacket ? "TS" : "RTP"; }

}  // namespace

static void BM_MemcpyFrameBytes(benchmark::State& state) {
    corvalent_bench::memcpyLoop(state, makePrivateFrame().size());
}
BENCHMARK(BM_MemcpyFrameBytes);

// Callback mode: args are packet size and number of frame procedures.
static void BM_ChannelCallback(benchmark::State& state) {
    const unsigned int packetSize = static_cast<unsigned int>(state.range(0));
    const int consumers = static_cast<int>(state.range(1));
    state.SetLabel(kindName(packetSize));
    auto* converter = new WindowTransformat(packetSize);
    std::unique_ptr<CTransformatChannel, ChannelDeleter> channel(createTransformatChannel(converter));
    channel->setTransformatParameter(TransformatParameterEx());
    std::vector<Reader> readers(static_cast<size_t>(consumers));
    std::vector<CTransformatChannel::FrameProc> procs;
    for (Reader& r : readers) procs.emplace_back(&r, &Reader::onFrame);
    for (const auto& p : procs) channel->attach(&p, nullptr, false);

    CMediaFrame frame = makePrivateFrame();
    const unsigned int packets = converter->packetsPerFrame(frame.size());
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        channel->onChannelFrame(0, frame);
        benchmark::ClobberMemory();
    }
    report(state, before, frame.size(), packets);
    for (const Reader& r : readers) benchmark::DoNotOptimize(r.sum);
}
BENCHMARK(BM_ChannelCallback)
    ->ArgNames({"pkt", "consumers"})
    ->Args({kTsPacket, 1})
    ->Args({kTsPacket, 8})
    ->Args({kRtpPacket, 1})
    ->Args({kRtpPacket, 8});

// Buffered mode: args are packet size and number of stream senders; the senders
// write on their own threads and are drained every 16 frames and at the end.
static void BM_ChannelBuffered(benchmark::State& state) {
    initCorvalentFrameStateComponent();
    const unsigned int packetSize = static_cast<unsigned int>(state.range(0));
    const int consumers = static_cast<int>(state.range(1));
    state.SetLabel(kindName(packetSize));
    std::deque<CountingSink> sinks(static_cast<size_t>(consumers));
    std::vector<Quorvane::CMediaStreamSender*> senders;
    for (CountingSink& s : sinks) {
        senders.push_back(Quorvane::CMediaStreamSender::Create());
        senders.back()->setSink(Quorvane::CMediaStreamSender::Sink(&s, &CountingSink::write));
    }
    auto* converter = new WindowTransformat(packetSize);
    {
        std::unique_ptr<CTransformatChannel, ChannelDeleter> channel(createTransformatChannel(converter));
        channel->setTransformatParameter(TransformatParameterEx());
        for (auto* s : senders) channel->attach(nullptr, s, false);

        CMediaFrame frame = makePrivateFrame();
        const unsigned int packets = converter->packetsPerFrame(frame.size());
        const uint64_t before = corvalent_bench::allocationCount();
        int n = 0;
        for (auto _ : state) {
            channel->onChannelFrame(0, frame);
            if (++n % 16 == 0)
                for (auto* s : senders) s->flush();
        }
        for (auto* s : senders) s->flush();
        report(state, before, frame.size(), packets);
        for (auto* s : senders) channel->detach(nullptr, s);
    }
    for (auto* s : senders) Quorvane::CMediaStreamSender::Destroy(s);
}
BENCHMARK(BM_ChannelBuffered)
    ->ArgNames({"pkt", "senders"})
    ->Args({kTsPacket, 1})
    ->Args({kTsPacket, 8})
    ->Args({kRtpPacket, 1})
    ->Args({kRtpPacket, 8})
    ->UseRealTime();
