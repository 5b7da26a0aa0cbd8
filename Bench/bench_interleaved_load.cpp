// One live source fanned out to 10, 50 and 200 interleaved TCP clients on
// loopback: 25 frames a second (every 25th a key frame) of 8 '$' packets of
// 1,400 bytes go to each client's channel for CORVALENT_LOAD_SECONDS (default
// 3; the load figures are taken at 10). One reader thread drains every client.
// Counters: frames a healthy client missed (must be 0), server CPU time per
// client per second (process CPU less the reader thread's), resident memory
// growth over the second half of the run, heap allocations per packet, and
// bytes/s beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "LoopbackPair.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "MemcpyBaseline.h"
#include "Transport/TransportChannelInt.h"

using namespace Norvi::Corvalent;

namespace {

// Each run connects the clients, starts a reader thread that empties their sockets, and paces
// prebuilt frames from the main thread into every client's channel. When sending ends, a stop flag
// lets the reader finish what is still queued; only after joining it are the byte counts and its
// CPU time read. Missed frames are worked out from bytes received, so no packet is parsed.
// Channels and sockets are released once the counters are set.
constexpr int kPackets = 8;
constexpr size_t kPayload = 1400;
// Each packet has a 4-byte interleave header, so a frame is 1404 x 8 = 11232 bytes.
constexpr size_t kUnit = (kPayload + 4) * kPackets;
constexpr int kFps = 25;

// Unset, non-numeric, zero and negative values all give 3, so the later division by seconds is
// never by zero.
int loadSeconds() {
    const char* s = std::getenv("CORVALENT_LOAD_SECONDS");
    const int v = s ? std::atoi(s) : 3;
    return v > 0 ? v : 3;
}

CMediaFrame makeFrame(int n) {
    CMediaFrame f(static_cast<unsigned>(kUnit), 0);
    std::string u;
    for (int p = 0; p < kPackets; ++p) {
        u += '$';
        u += '\0';
        // The length is big-endian and leaves out the 4 header bytes: 1400 is 0x0578, sent as 05
        // 78.
        u += static_cast<char>(kPayload >> 8);
        u += static_cast<char>(kPayload & 0xFF);
        u.append(kPayload, static_cast<char>(n + p));
    }
    f.putBuffer(u.data(), static_cast<unsigned>(u.size()));
    f.setType(n % 25 == 0 ? 'I' : 'P');
    return f;
}

// Adds user and system time. RUSAGE_SELF covers the whole process, while RUSAGE_THREAD covers only
// the calling thread.
double cpuSeconds(int who) {
    rusage r{};
    getrusage(who, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The second field of statm is the resident page count; with 4096-byte pages it is multiplied by 4
// to give kilobytes. An unreadable file gives 0.
long rssKb() {
    long pages = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

using Pair = corvalent_bench::LoopbackPair;
using corvalent_bench::closePair;

Pair loopbackPair() { return corvalent_bench::loopbackPair(corvalent_bench::NoDelayEnd::server); }

struct Client {
    Pair pair;
    CTransportChannelInterleave* channel = nullptr;
    // Written only by the reader thread and read by the main thread after the join, so it needs no
    // lock.
    size_t received = 0;
};

void BM_InterleavedLoad(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int seconds = loadSeconds();
    for (auto _ : state) {
        std::vector<Client> cs(static_cast<size_t>(clients));
        for (Client& c : cs) {
            c.pair = loopbackPair();
            c.channel = CTransportChannelInterleave::create();
            if (c.pair.client < 0 || !c.channel || c.channel->setInterleaveChannelSock(c.pair.server, true) != 0) {
                state.SkipWithError("set-up failed");
                return;
            }
            // The channel has taken over the server socket, so the pair forgets it and closePair
            // cannot close the same descriptor again.
            c.pair.server = -1;
            c.channel->addInterleaveChannel(0);
        }
        std::atomic<bool> stop{false};
        double readerCpu = 0;
        std::thread reader([&] {
            const int ep = epoll_create1(0);
            for (size_t i = 0; i < cs.size(); ++i) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].pair.client, &ev);
            }
            std::vector<char> buf(1 << 16);
            epoll_event evs[64];
            auto quiet = std::chrono::steady_clock::now();
            for (;;) {
                // The 20 ms timeout wakes the loop even without traffic, so that the stop flag is
                // noticed.
                const int n = epoll_wait(ep, evs, 64, 20);
                for (int k = 0; k < n; ++k) {
                    Client& c = cs[evs[k].data.u64];
                    for (;;) {
                        const ssize_t r = ::recv(c.pair.client, buf.data(), buf.size(), MSG_DONTWAIT);
                        if (r <= 0) break;
                        c.received += static_cast<size_t>(r);
                    }
                }
                if (n > 0) quiet = std::chrono::steady_clock::now();
                // Stopping also needs 300 ms without a socket event, so bytes still in flight when
                // sending ends are counted rather than reported as missed.
                if (stop && std::chrono::steady_clock::now() - quiet > std::chrono::milliseconds(300)) break;
            }
            ::close(ep);
            // Must be read here, on the reader thread itself; the main thread uses it only after
            // the join.
            readerCpu = cpuSeconds(RUSAGE_THREAD);
        });

        const int frames = seconds * kFps;
        std::vector<CMediaFrame> pool;
        // One second of frames, built before the CPU and allocation baselines so that building
        // them is not measured. Only frame 0 is a key frame, and the send loop goes round the
        // pool.
        for (int n = 0; n < kFps; ++n) pool.push_back(makeFrame(n));
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const uint64_t allocs0 = corvalent_bench::allocationCount();
        long rssMid = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < frames; ++n) {
            // Deadlines are counted from the start, not from the last frame, so a late frame does
            // not delay the rest: frame 5 is due at 200 ms however long frame 4 took.
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / kFps));
            // The live source hands every viewer the same frame (shared bytes).
            for (Client& c : cs) c.channel->sendMedia(pool[static_cast<size_t>(n % kFps)], 0, 1);
            // With 3 seconds there are 75 frames and the sample falls at frame 37, leaving
            // start-up growth out of the difference.
            if (n == frames / 2) rssMid = rssKb();
        }
        const uint64_t allocs = corvalent_bench::allocationCount() - allocs0;
        stop = true;
        reader.join();
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - readerCpu;
        const long rssEnd = rssKb();

        size_t missing = 0;
        for (Client& c : cs) {
            const size_t expected = static_cast<size_t>(frames) * kUnit;
            // Rounds up, so a partly received frame counts as missed: 1 byte short is one frame,
            // 11233 bytes short is two.
            if (c.received < expected) missing += (expected - c.received + kUnit - 1) / kUnit;
        }
        state.counters["clients"] = clients;
        state.counters["frames_missed"] = static_cast<double>(missing);
        state.counters["cpu_us_per_client_s"] = cpu * 1e6 / clients / seconds;
        state.counters["rss_growth_kB"] = static_cast<double>(rssEnd - rssMid);
        state.counters["allocs_per_packet"] =
            static_cast<double>(allocs) / (static_cast<double>(frames) * clients * kPackets);
        // Counts the bytes offered to the channels, not those received, so read it together with
        // frames_missed.
        state.SetBytesProcessed(static_cast<int64_t>(frames) * clients * static_cast<int64_t>(kUnit));
        // The time runs from the first send to here, so it includes the reader's final quiet
        // period of at least 300 ms.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (Client& c : cs) {
            c.channel->destroy();
            closePair(c.pair);
        }
    }
}
// One iteration is a complete timed session, so the library must not repeat it to gain precision;
// the manual time is the one set above.
BENCHMARK(BM_InterleavedLoad)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same bytes per client through memcpy.
void BM_MemcpyFrame(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kUnit); }
BENCHMARK(BM_MemcpyFrame);

} // namespace
