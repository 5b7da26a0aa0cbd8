// Loopback TCP throughput of '$'-framed 1400-byte media units written through
// the TCP transport's ordered writer and read back through its receive pass
// (RTSP separator, reactor thread), beside a plain send/recv loop on the same
// kind of socket pair and a memcpy of the same bytes; heap allocations per unit.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "LoopbackPair.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Util/PrintLog.h"
#include "MemcpyBaseline.h"
#include "Ostrel/LogFilter.h"
#include "Transport/TransportTcp.h"

using namespace Norvi::Corvalent;

namespace {

constexpr size_t kPayload = 1400;
constexpr size_t kUnit = kPayload + 4;
constexpr size_t kUnitsPerBatch = 64;
constexpr size_t kBatch = kUnit * kUnitsPerBatch;

std::string unitBytes() {
    std::string u = "$";
    u += '\0';
    u += static_cast<char>(kPayload >> 8);
    u += static_cast<char>(kPayload & 0xFF);
    for (size_t i = 0; i < kPayload; ++i) u += static_cast<char>(i);
    return u;
}

using Pair = corvalent_bench::LoopbackPair;

// Units leave as they are written, as a media host sets it.
Pair loopbackPair() { return corvalent_bench::loopbackPair(corvalent_bench::NoDelayEnd::client); }

void quiet() {
    CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
}

void BM_MemcpyBatch(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kBatch); }
BENCHMARK(BM_MemcpyBatch);

// The same bytes with plain send and recv, one thread driving both ends; the
// argument is the bytes per send call: the whole batch, or one unit as the
// ordered writer makes them.
void BM_PlainSendRecv(benchmark::State& state) {
    Pair p = loopbackPair();
    std::string batch;
    for (size_t i = 0; i < kUnitsPerBatch; ++i) batch += unitBytes();
    const size_t perCall = static_cast<size_t>(state.range(0));
    std::vector<char> in(65536);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < kBatch) {
            if (sent < kBatch) {
                const size_t k = std::min(perCall, kBatch - sent);
                const ssize_t n = ::send(p.client, batch.data() + sent, k, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<size_t>(n);
            }
            const ssize_t r = ::recv(p.server, in.data(), in.size(), 0);
            if (r > 0) got += static_cast<size_t>(r);
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    ::close(p.client);
    ::close(p.server);
}
BENCHMARK(BM_PlainSendRecv)->Arg(kBatch)->Arg(kUnit)->ArgName("bytes_per_send")->UseRealTime();

class Counter {
public:
    void onData(int, const CMediaFrame& frame, TransportInfo*) {
        if (frame.valid()) bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    }
    std::atomic<uint64_t> bytes{0};
};

// Units through the ordered writer (send mode 0) and back through the receive pass.
void BM_TransportRoundTrip(benchmark::State& state) {
    quiet();
    Pair p = loopbackPair();
    CTransport* writer = CTransport::create(0, p.client, true);
    CTransport* reader = CTransport::create(0, p.server, true);
    Counter counter;
    reader->setDataCallback(CTransport::DataProc(&counter, &Counter::onData));
    auto* sep = new CRtspSeparator;
    sep->setDynMem(IStreamSeparator::IFrameSizePolicy);  // windows into the receive buffer, no copy
    reader->setStreamSeparator(sep, true);
    unsigned char on = 1;
    reader->setOption(transportOptRealTimeRecv, &on, 1);
    reader->startReceive();
    const std::string unit = unitBytes();
    uint64_t target = 0;
    uint64_t allocs = 0, units = 0;
    for (auto _ : state) {
        const uint64_t a0 = corvalent_bench::allocationCount();
        for (size_t u = 0; u < kUnitsPerBatch; ++u) {
            size_t off = 0;
            while (off < unit.size()) {
                const int r = writer->send(unit.data() + off, static_cast<int>(unit.size() - off), 0, 'P');
                if (r < 0) {
                    state.SkipWithError("send failed");
                    break;
                }
                off += static_cast<size_t>(r);
                if (r == 0) std::this_thread::yield();
            }
        }
        target += kBatch;
        while (counter.bytes.load(std::memory_order_relaxed) < target) std::this_thread::yield();
        allocs += corvalent_bench::allocationCount() - a0;
        units += kUnitsPerBatch;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.counters["allocs_per_unit"] = units ? static_cast<double>(allocs) / static_cast<double>(units) : 0.0;
    reader->stopReceive();
    reader->close();
    writer->close();
    while (CTransport::liveCount() != 0) std::this_thread::yield();
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();

} // namespace
