// SRTP protect and unprotect of 1200-byte RTP packets, ours beside Debian's
// libsrtp2 with the same suite and keys, and a memcpy of the same bytes, in
// one run: packets and bytes per second, heap allocations per packet, and at
// the end the ratio ours / libsrtp2 for each pair.
#include <benchmark/benchmark.h>

#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Security/SrtpStream.h"

using namespace Norvi::Corvalent;

namespace {

constexpr size_t kPacket = 1200;
// The same value stands in bytes 8 to 11 of plainPacket, and the contexts of both libraries are
// bound to it, so these places change together.
constexpr uint32_t kSsrc = 0xBE7C0001;
constexpr size_t kBatch = 1024;  // unprotect inputs made per pause

unsigned char* masterKey() {
    // Static and not const because srtp_policy_t holds a non-const pointer to the key. Each call
    // writes the same 30 bytes again. The sums wrap in a byte: i = 10 gives 90 + 170 = 260, stored
    // as 4.
    static unsigned char key[30];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<unsigned char>(0x5A + i * 17);
    return key;
}

std::vector<unsigned char> plainPacket() {
    std::vector<unsigned char> p(kPacket);
    const unsigned char head[12] = {0x80, 96, 0, 0, 0, 0, 0x10, 0, 0xBE, 0x7C, 0x00, 0x01};
    std::memcpy(p.data(), head, sizeof(head));
    for (size_t i = sizeof(head); i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 31);
    return p;
}

void setSeq(unsigned char* p, uint16_t seq) {
    p[2] = static_cast<unsigned char>(seq >> 8);
    p[3] = static_cast<unsigned char>(seq);
}

// Returns a stream the caller must end with destroy(). The same setup serves a sender or a
// receiver, since both ends load the same key and SSRC.
ISrtpStream* ours(int suite) {
    ISrtpStream* s = CSrtpStream::create();
    SrtpKeyConfig cfg;
    cfg.encryptConfig.encType = suite;
    std::memcpy(cfg.encryptConfig.key, masterKey(), 30);
    cfg.encryptConfig.keyLen = 30;
    cfg.ssrc = kSsrc;
    s->setSrtpKeyConfig(cfg);
    return s;
}

srtp_t peer(int suite) {
    // A static local runs srtp_init once, before the first context is made, however many
    // benchmarks call this.
    static const bool inited = srtp_init() == srtp_err_status_ok;
    (void)inited;
    srtp_policy_t p;
    // Zeroing also clears the policy's next pointer, which ends the list srtp_create walks after
    // this one entry.
    std::memset(&p, 0, sizeof(p));
    // Suite 1 appends a 10-byte tag and the other a 4-byte one, so a protected packet is 1210 or
    // 1204 bytes long.
    if (suite == 1) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    }
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    p.ssrc.type = ssrc_specific;
    p.ssrc.value = kSsrc;
    p.key = masterKey();
    p.window_size = 128;
    srtp_t s = nullptr;
    srtp_create(&s, &p);
    return s;
}

void finish(benchmark::State& state, uint64_t allocsBefore) {
    const auto n = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(n * static_cast<int64_t>(kPacket));
    // This yields the items_per_second counter that RatioReporter looks up; without it no ratio is
    // printed.
    state.SetItemsProcessed(n);
    state.counters["allocs/pkt"] = benchmark::Counter(
        n ? double(corvalent_bench::allocationCount() - allocsBefore) / double(n) : 0.0);
}

void BM_Memcpy(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kPacket); }

// The timed loop of the unprotect benchmarks: fill(i) makes wire packet i,
// kBatch at a time with the timing paused and its allocations (the sender's)
// left out of the count; unprotect(i) is the timed step on packet i.
template <class Fill, class Unprotect>
void unprotectLoop(benchmark::State& state, Fill fill, Unprotect unprotect) {
    // Starts as if a batch were used up, so the first iteration fills one. Packets are then
    // unprotected once each and in the order they were made, as SRTP replay checks expect. What is
    // left of the last batch is never unprotected.
    size_t next = kBatch;
    uint64_t allocs = corvalent_bench::allocationCount();
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            const uint64_t before = corvalent_bench::allocationCount();
            for (size_t i = 0; i < kBatch; ++i) fill(i);
            // Moves the baseline forward by what the fill allocated. With a baseline of 100, 50
            // allocations in the fill and 10 in the timed steps, the counter ends at 160, the
            // baseline at 150, and 10 are reported.
            allocs += corvalent_bench::allocationCount() - before;
            next = 0;
            state.ResumeTiming();
        }
        unprotect(next++);
    }
    finish(state, allocs);
}

void BM_ProtectOurs(benchmark::State& state) {
    ISrtpStream* s = ours(static_cast<int>(state.range(0)));
    std::vector<unsigned char> in = plainPacket(), out(kPacket + 64);
    uint16_t seq = 0;
    const uint64_t allocs = corvalent_bench::allocationCount();
    for (auto _ : state) {
        // Each packet moves on by one sequence number, as SRTP derives the keystream from it; the
        // 16-bit value wraps from 65535 to 0 in long runs.
        setSeq(in.data(), seq++);
        unsigned int len = static_cast<unsigned int>(out.size());
        if (s->srtp_encrypt(in.data(), kPacket, out.data(), len) != 0) state.SkipWithError("protect failed");
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, allocs);
    s->destroy();
}

void BM_ProtectLibsrtp2(benchmark::State& state) {
    srtp_t s = peer(static_cast<int>(state.range(0)));
    const std::vector<unsigned char> in = plainPacket();
    std::vector<unsigned char> buf(kPacket + SRTP_MAX_TRAILER_LEN);
    uint16_t seq = 0;
    const uint64_t allocs = corvalent_bench::allocationCount();
    for (auto _ : state) {
        // libsrtp2 works in place, so it gets the plain packet copied in, as
        // ours copies input to output.
        std::memcpy(buf.data(), in.data(), kPacket);
        setSeq(buf.data(), seq++);
        // Set anew each time, since srtp_protect raises it to the protected length.
        int len = static_cast<int>(kPacket);
        if (srtp_protect(s, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("protect failed");
        benchmark::DoNotOptimize(buf.data());
    }
    finish(state, allocs);
    srtp_dealloc(s);
}

// Inputs for unprotect come from a sender of the same implementation, made
// kBatch at a time outside the timing.
void BM_UnprotectOurs(benchmark::State& state) {
    const int suite = static_cast<int>(state.range(0));
    ISrtpStream* tx = ours(suite);
    // The receiver is a context of its own, so its state comes only from the packets it has taken,
    // not from the sender running a batch ahead.
    ISrtpStream* rx = ours(suite);
    std::vector<unsigned char> plain = plainPacket(), out(kPacket + 64);
    std::vector<std::vector<unsigned char>> wire(kBatch, std::vector<unsigned char>(kPacket + 64));
    std::vector<unsigned int> wireLen(kBatch);
    uint16_t seq = 0;
    unprotectLoop(
        state,
        [&](size_t i) {
            setSeq(plain.data(), seq++);
            // Goes in as the room in the buffer and comes out as the protected length, which the
            // timed step then passes to srtp_decrypt.
            wireLen[i] = static_cast<unsigned int>(wire[i].size());
            tx->srtp_encrypt(plain.data(), kPacket, wire[i].data(), wireLen[i]);
        },
        [&](size_t i) {
            unsigned int len = static_cast<unsigned int>(out.size());
            if (rx->srtp_decrypt(wire[i].data(), wireLen[i], out.data(), len) != 0) state.SkipWithError("unprotect failed");
            benchmark::DoNotOptimize(out.data());
        });
    tx->destroy();
    rx->destroy();
}

void BM_UnprotectLibsrtp2(benchmark::State& state) {
    const int suite = static_cast<int>(state.range(0));
    srtp_t tx = peer(suite);
    srtp_t rx = peer(suite);
    std::vector<unsigned char> plain = plainPacket(), buf(kPacket + SRTP_MAX_TRAILER_LEN);
    std::vector<std::vector<unsigned char>> wire(kBatch, std::vector<unsigned char>(kPacket + SRTP_MAX_TRAILER_LEN));
    std::vector<int> wireLen(kBatch);
    uint16_t seq = 0;
    unprotectLoop(
        state,
        [&](size_t i) {
            std::memcpy(wire[i].data(), plain.data(), kPacket);
            setSeq(wire[i].data(), seq++);
            wireLen[i] = static_cast<int>(kPacket);
            srtp_protect(tx, wire[i].data(), &wireLen[i]);
        },
        [&](size_t i) {
            // In place, so from a copy, as ours copies input to output.
            std::memcpy(buf.data(), wire[i].data(), static_cast<size_t>(wireLen[i]));
            int len = wireLen[i];
            if (srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
            benchmark::DoNotOptimize(buf.data());
        });
    srtp_dealloc(tx);
    srtp_dealloc(rx);
}

BENCHMARK(BM_Memcpy);
// The argument is the suite and becomes the /1 or /2 in the run's name. RatioReporter rebuilds
// these names from strings, so renaming a function here without changing Finalize makes its ratio
// line vanish.
BENCHMARK(BM_ProtectOurs)->Arg(1)->Arg(2);
BENCHMARK(BM_ProtectLibsrtp2)->Arg(1)->Arg(2);
BENCHMARK(BM_UnprotectOurs)->Arg(1)->Arg(2);
BENCHMARK(BM_UnprotectLibsrtp2)->Arg(1)->Arg(2);

// Console output as usual, then ours / libsrtp2 in packets per second.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregate rows such as means, and failed runs, are left out. With repetitions the
            // last run of a name wins, as each one overwrites the entry.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) m_rate[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* op : {"Protect", "Unprotect"})
            for (const char* suite : {"1", "2"}) {
                const std::string o = std::string("BM_") + op + "Ours/" + suite;
                const std::string l = std::string("BM_") + op + "Libsrtp2/" + suite;
                // A run that was filtered out or failed has no entry, and count is asked first
                // because operator[] would insert one. The last test prevents a division by zero.
                // Rates of 600000 and 500000 print as 1.20x.
                if (m_rate.count(o) && m_rate.count(l) && m_rate[l] > 0)
                    std::printf("%s suite %s: ours %.0f pkt/s, libsrtp2 %.0f pkt/s, ratio %.2fx\n", op, suite,
                                m_rate[o], m_rate[l], m_rate[o] / m_rate[l]);
            }
    }

private:
    std::map<std::string, double> m_rate;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The program has its own main because BENCHMARK_MAIN would not pass this reporter.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
