// The interleaved channel's send path over loopback TCP: frames written
// directly, the same frames through an unpaced send-rate strategy (granted on
// this thread, one round per batch), a plain send/recv loop on the same kind
// of socket pair, and a memcpy of the same bytes; heap allocations per frame.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AllocCounter.h"
#include "LoopbackPair.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Transport/TransportStrategy.h"
#include "Corvalent/Util/MediaFrame.h"

using namespace Norvi::Corvalent;

namespace {

// Moves batches of 64 framed units from the server end of a TCP pair to the client end, with bare
// send and recv or through an interleaved channel. One thread drives both ends, so reads and the
// plain sends do not block: a full socket would otherwise stop the very thread that has to empty
// it. A batch is done when 64 x 1404 = 89856 bytes, heads included, have been read. With a
// strategy set, the same thread must also call runOnce to let queued frames go out.
constexpr size_t kPayload = 1400;
constexpr size_t kUnit = kPayload + 4;
constexpr size_t kUnitsPerBatch = 64;
constexpr size_t kBatch = kUnit * kUnitsPerBatch;

std::string unitBytes() {
    std::string u = "$";
    // Added as a single char, since a zero inside the literal above would end the string there.
    u += '\0';
    u += static_cast<char>(kPayload >> 8);
    u += static_cast<char>(kPayload & 0xFF);
    u += std::string(kPayload, 'x');
    return u;
}

// Reads what is there now; the count read.
size_t readSome(int fd, std::vector<char>& buf) {
    // Nothing to read, an error and a closed peer all come back as 0, and the callers just try
    // again.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void plainSocket(benchmark::State& state) {
    corvalent_bench::LoopbackPair p = corvalent_bench::loopbackPair(corvalent_bench::NoDelayEnd::server);
    if (p.client < 0 || p.server < 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    const std::string unit = unitBytes();
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        size_t got = 0, unitsSent = 0, offset = 0;
        while (got < kBatch) {
            while (unitsSent < kUnitsPerBatch) {
                const ssize_t n = ::send(p.server, unit.data() + offset, unit.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
                // A full socket ends the sending for now, so the read below can make room. The
                // offset survives the break: if 1000 of 1404 bytes went out, the next send starts
                // at byte 1000 with the 404 left.
                if (n <= 0) break;
                offset += static_cast<size_t>(n);
                if (offset == unit.size()) {
                    offset = 0;
                    ++unitsSent;
                }
            }
            got += readSome(p.client, buf);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBatch));
    ::close(p.client);
    ::close(p.server);
}

void channelSend(benchmark::State& state, bool withStrategy) {
    corvalent_bench::LoopbackPair p = corvalent_bench::loopbackPair(corvalent_bench::NoDelayEnd::server);
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    // The checks run left to right, so the channel is not touched when the pair or the channel
    // itself is lacking. The server end goes to the channel with true, and the normal path closes
    // only the client end here.
    if (p.client < 0 || p.server < 0 || !ch || ch->setInterleaveChannelSock(p.server, true) != 0 ||
        ch->addInterleaveChannel(0) != 0) {
        state.SkipWithError("channel set-up failed");
        if (ch) ch->destroy();
        return;
    }
    if (withStrategy) {
        CTransportStrategy* s = new CTransportStrategy;
        CTransportStrategy::InitInfo info;
        if (s->init(info) != 0 || ch->setTransStrategyProcessor(s) != 0) {
            // The strategy is deleted here only when its set-up fails; once the channel has
            // accepted it, this function no longer frees it.
            delete s;
            ch->destroy();
            state.SkipWithError("strategy set-up failed");
            return;
        }
    }
    const std::string unit = unitBytes();
    CMediaFrame frame(static_cast<unsigned>(unit.size()), 0);
    frame.putBuffer(unit.data(), static_cast<unsigned>(unit.size()));
    frame.setType('P');
    std::vector<char> buf(1 << 16);
    uint64_t allocs = 0;
    for (auto _ : state) {
        const uint64_t before = corvalent_bench::allocationCount();
        for (size_t i = 0; i < kUnitsPerBatch; ++i) ch->sendMedia(frame, 0, 1);
        // The sends above may only have queued the frames; this round grants them on the calling
        // thread, inside the allocation count.
        if (withStrategy) Norvi::Pelvanor::CAssistance::runOnce();
        allocs += corvalent_bench::allocationCount() - before;
        size_t got = 0;
        while (got < kBatch) {
            got += readSome(p.client, buf);
            // More rounds are run while reading, for frames still waiting after the first one.
            // Their allocations are not in allocs.
            if (withStrategy) Norvi::Pelvanor::CAssistance::runOnce();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBatch));
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations() * kUnitsPerBatch);
    ch->destroy();
    ::close(p.client);
}

void BM_PlainSocketLoop(benchmark::State& state) { plainSocket(state); }
void BM_ChannelDirect(benchmark::State& state) { channelSend(state, false); }
void BM_ChannelThroughStrategy(benchmark::State& state) { channelSend(state, true); }
void BM_MemcpyBatch(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kBatch); }

} // namespace

// Registered without UseRealTime, so rates rest on the CPU time of the main thread, which does
// both the sending and the reading.
BENCHMARK(BM_PlainSocketLoop);
BENCHMARK(BM_ChannelDirect);
BENCHMARK(BM_ChannelThroughStrategy);
BENCHMARK(BM_MemcpyBatch);
