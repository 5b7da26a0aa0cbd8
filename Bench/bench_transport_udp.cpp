// Loopback UDP: 1400-byte RTP datagrams received through the UDP transport's
// receive pass (reactor thread, real-time receiving) and sent through its
// send, each beside a plain recvfrom/sendto loop on the same sockets and a
// memcpy of the same bytes; heap allocations per received datagram.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "Corvalent/Util/PrintLog.h"
#include "DatagramBatches.h"
#include "MemcpyBaseline.h"
#include "Ostrel/LogFilter.h"
#include "Quorvane/Sock.h"
#include "Transport/TransportUdp.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

// Each benchmark moves batches of 64 datagrams between two loopback sockets and reports bytes and
// datagrams per second. The plain loop sends a batch and drains it on one thread, which gives the
// cost of the socket calls alone. The receive benchmark sends from the benchmark thread while the
// transport counts frames on another thread, and the shared atomic count tells when a batch has
// arrived. The send benchmark puts the transport on the sending socket and drains the other one by
// hand. Both transport benchmarks end by waiting until no transport is alive, because the
// callbacks and sockets belong to the running function.
constexpr size_t kDatagram = 1400;
constexpr size_t kPerBatch = 64;
constexpr size_t kBatch = kDatagram * kPerBatch;

// Called before a transport is made, so that log output does not end up in the timings.
void quiet() {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
}

// Bytes 0 and 1 form an RTP head: version 2 without padding, extension or CSRC, then payload type
// 96 with the marker clear. The rest is the index modulo 256, so every send repeats sequence
// number 0x0203.
std::vector<unsigned char> datagram() {
    std::vector<unsigned char> d(kDatagram);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i);
    d[0] = 0x80;
    d[1] = 96;
    return d;
}

// Port 0 lets the kernel pick a free port, which callers read back with GetLocalAddr. The 4 MB
// buffers are asked for so that a whole batch of 89600 bytes can wait unread.
TSharedPtr<CSock> bound() {
    auto* s = new CSockDgram;
    s->Open(CSockAddrStorage("127.0.0.1", 0));
    s->SetSockRecvBuf(4 << 20);
    s->SetSockSendBuf(4 << 20);
    return TSharedPtr<CSock>(s);
}

// The downcast holds because bound() makes nothing but CSockDgram objects.
CSockDgram& dg(TSharedPtr<CSock>& s) { return *static_cast<CSockDgram*>(s.get()); }

void BM_MemcpyBatch(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kBatch); }
BENCHMARK(BM_MemcpyBatch);

// Plain sendto then recvfrom of each datagram, one thread, the same sockets as below.
void BM_PlainSendtoRecvfrom(benchmark::State& state) {
    TSharedPtr<CSock> a = bound(), b = bound();
    const CSockAddrStorage to = b->GetLocalAddr();
    const std::vector<unsigned char> d = datagram();
    std::vector<unsigned char> in(65536);
    for (auto _ : state) {
        for (size_t i = 0; i < kPerBatch; ++i) dg(a).Send(d.data(), d.size(), &to);
        // The drain ends after 64 successful reads, so the whole batch has to fit in the receive
        // buffer while nobody is reading.
        size_t got = 0;
        while (got < kPerBatch)
            if (dg(b).Recv(in.data(), in.size()) > 0) ++got;
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBatch));
}
BENCHMARK(BM_PlainSendtoRecvfrom)->UseRealTime();

// onData runs on the receiving thread. Relaxed order is enough because the waiting thread uses the
// number alone and no other data published with it.
struct Counter {
    void onData(int, const CMediaFrame& frame, TransportInfo*) {
        if (frame.valid()) count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> count{0};
};

// Plain sendto; received by the transport on a reactor thread.
void BM_TransportReceive(benchmark::State& state) {
    quiet();
    TSharedPtr<CSock> a = bound(), b = bound();
    const CSockAddrStorage to = b->GetLocalAddr();
    CTransport* reader = CTransport::create(1, b, true);
    Counter counter;
    reader->setChannelId(0);
    // The callback is in place before startReceive, so the first datagram is already counted.
    reader->setDataCallback(CTransport::DataProc(&counter, &Counter::onData));
    unsigned char on = 1;
    reader->setOption(transportOptRealTimeRecv, &on, 1);
    reader->startReceive();
    const std::vector<unsigned char> d = datagram();
    corvalent_bench::runDatagramBatches(state, counter.count, kPerBatch, kBatch, [&] {
        for (size_t i = 0; i < kPerBatch; ++i) dg(a).Send(d.data(), d.size(), &to);
    });
    reader->stopReceive();
    // The callback points at the local counter, so the function may not return before the
    // transport is gone.
    reader->close();
    while (CTransport::liveCount() != 0) std::this_thread::yield();
}
BENCHMARK(BM_TransportReceive)->UseRealTime();

// The transport's send with a destination; a plain recvfrom drains.
void BM_TransportSend(benchmark::State& state) {
    quiet();
    TSharedPtr<CSock> a = bound(), b = bound();
    CSockAddrStorage to = b->GetLocalAddr();
    CTransport* writer = CTransport::create(1, a, true);
    const std::vector<unsigned char> d = datagram();
    std::vector<unsigned char> in(65536);
    uint64_t allocs = 0, datagrams = 0;
    for (auto _ : state) {
        // The count is read on both sides of the sends, which leaves the draining reads out of
        // allocs.
        const uint64_t a0 = corvalent_bench::allocationCount();
        for (size_t i = 0; i < kPerBatch; ++i) writer->send(d.data(), static_cast<int>(d.size()), &to);
        allocs += corvalent_bench::allocationCount() - a0;
        datagrams += kPerBatch;
        size_t got = 0;
        while (got < kPerBatch)
            if (dg(b).Recv(in.data(), in.size()) > 0) ++got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBatch));
    state.counters["allocs_per_datagram"] = datagrams ? static_cast<double>(allocs) / static_cast<double>(datagrams) : 0;
    writer->close();
    while (CTransport::liveCount() != 0) std::this_thread::yield();
}
BENCHMARK(BM_TransportSend)->UseRealTime();

} // namespace
