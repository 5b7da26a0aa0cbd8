// The independent channel's send path: one frame of 64 '$'-headed 1400-byte
// packets (and the same bytes raw, cut by the chunk size) through sendMedia,
// beside a plain sendto loop of the same datagrams on the same sockets and a
// memcpy of the same bytes; heap allocations per datagram sent. Its receive
// path: plain sendto into a data channel's socket, each datagram handed to
// the media callback by a reactor thread; heap allocations per datagram.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Util/PrintLog.h"
#include "DatagramBatches.h"
#include "MemcpyBaseline.h"
#include "Ostrel/LogFilter.h"
#include "Quorvane/Sock.h"
#include "Transport/TransportChannelInd.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

// Measures UDP over loopback in batches of 64 datagrams, with plain sockets and through the
// channel. The send benchmarks push a whole batch and then drain the peer socket on the same
// thread, so one batch has to fit in the socket buffers. The receive benchmark sends plainly and
// lets the channel's callback count arrivals in an atomic that the batch helper is given. Both
// channel benchmarks destroy the channel and then wait until no transport is alive before they
// return.
constexpr size_t kDatagram = 1400;
constexpr size_t kPerBatch = 64;
constexpr size_t kBatch = kDatagram * kPerBatch;

void quiet() {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
}

// Port 0 lets the system pick a free port, which callers read back with GetLocalAddr. The 4 MiB
// buffers are a request, well above the 89600 payload bytes of a batch.
TSharedPtr<CSock> bound() {
    auto* s = new CSockDgram;
    s->Open(CSockAddrStorage("127.0.0.1", 0));
    s->SetSockRecvBuf(4 << 20);
    s->SetSockSendBuf(4 << 20);
    return TSharedPtr<CSock>(s);
}

// The cast is unchecked; it holds because the sockets used here come from bound(), which makes a
// CSockDgram.
CSockDgram& dg(TSharedPtr<CSock>& s) { return *static_cast<CSockDgram*>(s.get()); }

// Counts datagrams, not bytes, and returns only once kPerBatch of them have arrived, so each call
// must follow exactly one full batch. A Recv that gives nothing is simply tried again.
void drain(TSharedPtr<CSock>& b, std::vector<unsigned char>& in) {
    size_t got = 0;
    while (got < kPerBatch)
        if (dg(b).Recv(in.data(), in.size()) > 0) ++got;
}

void BM_MemcpyBatch(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kBatch); }
BENCHMARK(BM_MemcpyBatch);

void BM_PlainSendto(benchmark::State& state) {
    TSharedPtr<CSock> a = bound(), b = bound();
    const CSockAddrStorage to = b->GetLocalAddr();
    std::vector<unsigned char> d(kDatagram, 0x5a), in(65536);
    for (auto _ : state) {
        for (size_t i = 0; i < kPerBatch; ++i) dg(a).Send(d.data(), d.size(), &to);
        drain(b, in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBatch));
}
BENCHMARK(BM_PlainSendto)->UseRealTime();

// arg 1: '$'-headed packets; 0: raw bytes cut into 1400-byte chunks.
void BM_ChannelSend(benchmark::State& state) {
    quiet();
    const bool headed = state.range(0) != 0;
    TSharedPtr<CSock> a = bound(), b = bound();
    const CSockAddrStorage to = b->GetLocalAddr();
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    int v = headed ? 1 : 0;
    // PKTHDR tells the channel whether the frame carries packet heads. MTU and PKTSIZE are both
    // 1400, so the raw frame of 89600 bytes makes 64 datagrams, the same number drain() waits for
    // in headed mode.
    ch->setOption("PKTHDR", &v, 4);
    v = static_cast<int>(kDatagram);
    ch->setOption("MTU", &v, 4);
    ch->setOption("PKTSIZE", &v, 4);
    const std::string ip = to.ip();
    ch->addDataChannel(a, 2, ip.c_str(), to.port(), true);
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < kPerBatch; ++i) {
        // The head is '$', the channel number 2 that addDataChannel and sendMedia also use, and
        // the length high byte first: 1400 gives 5 and 120. The headed frame is thus 64 x 1404 =
        // 89856 bytes.
        if (headed) {
            bytes.push_back('$');
            bytes.push_back(2);
            bytes.push_back(static_cast<unsigned char>(kDatagram >> 8));
            bytes.push_back(static_cast<unsigned char>(kDatagram & 0xff));
        }
        bytes.insert(bytes.end(), kDatagram, static_cast<unsigned char>(i));
    }
    CMediaFrame frame(static_cast<unsigned int>(bytes.size()), 0);
    frame.putBuffer(bytes.data(), static_cast<unsigned int>(bytes.size()));
    std::vector<unsigned char> in(65536);
    uint64_t allocs = 0, datagrams = 0;
    for (auto _ : state) {
        const uint64_t a0 = corvalent_bench::allocationCount();
        if (ch->sendMedia(frame, 2, 1) != 0) state.SkipWithError("send failed");
        // Only sendMedia lies between the two readings; the drain below is timed but its
        // allocations are left out.
        allocs += corvalent_bench::allocationCount() - a0;
        datagrams += kPerBatch;
        drain(b, in);
    }
    // Payload only: the 4-byte heads are not counted, so headed and raw runs use the same figure
    // as the plain loop.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBatch));
    state.counters["allocs_per_datagram"] = datagrams ? static_cast<double>(allocs) / static_cast<double>(datagrams) : 0;
    ch->destroy();
    while (CTransport::liveCount() != 0) std::this_thread::yield();
}
BENCHMARK(BM_ChannelSend)->Arg(1)->Arg(0)->UseRealTime();

// The callback runs on a reactor thread while the benchmark thread reads the count, hence the
// atomic. Relaxed order is enough because no other data is passed along with it.
struct Counter {
    void onMedia(int, const CMediaFrame& frame, TransportInfo*) {
        if (frame.valid()) count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> count{0};
};

// arg 1: real-time receiving (as datagrams come); 0: timed pulls.
void BM_ChannelReceive(benchmark::State& state) {
    quiet();
    TSharedPtr<CSock> a = bound(), b = bound();
    const CSockAddrStorage to = b->GetLocalAddr();
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeDefault);
    unsigned char on = state.range(0) != 0 ? 1 : 0;
    ch->setOption("TransportOptRealTimeRecv", &on, 1);
    Counter counter;
    ch->setMediaCallback(CTransportChannel::MediaCallback(&counter, &Counter::onMedia));
    // No peer address is given: this channel only receives, and the datagrams come from socket a.
    ch->addDataChannel(b, 0, nullptr, 0, true);
    std::vector<unsigned char> d(kDatagram, 0x5a);
    d[0] = 0x80;
    d[1] = 96;
    corvalent_bench::runDatagramBatches(state, counter.count, kPerBatch, kBatch, [&] {
        for (size_t i = 0; i < kPerBatch; ++i) dg(a).Send(d.data(), d.size(), &to);
    });
    // The callback points at the local counter, so the wait that follows must end before this
    // function returns and the counter goes away.
    ch->destroy();
    while (CTransport::liveCount() != 0) std::this_thread::yield();
}
BENCHMARK(BM_ChannelReceive)->Arg(1)->Arg(0)->UseRealTime();

} // namespace
