// The session's receive road and its NACK serve path, beside a memcpy of the
// same bytes.
// - Receive: a 200 KB H.264 key frame in '$'-framed RTP packets of 1400 bytes,
//   each as the interleaved channel hands it over, through the session's
//   onRecv (sorting by channel, checks, RTCP peer learning, the data sink's
//   statistics and its private-frame converter) until the frame comes out;
//   "nack road" adds the NACK sender's re-order step. Frame bytes per second
//   and heap allocations per packet.
// - NACK serve: one generic NACK compound in on the RTCP channel (parse,
//   feedback check, store lookup) and the asked packet out on the RTP
//   channel. Resent bytes per second and allocations per request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <set>
#include <vector>

#include "AllocCounter.h"
#include "BenchFrames.h"
#include "MemcpyBaseline.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/NackReciver.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Protocol/RtcpParser.h"
#include "Corvalent/Util/PrintLog.h"
#include "Media/MediaSessionImpl.h"
#include "Ostrel/LogFilter.h"
#include "Util/CodecTable.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

// Drives a session directly through onRecv, with its members set by hand in place of the create
// and config calls. For receiving, '$'-framed packets go in, the data sink rebuilds the frame and
// Host::frame adds up its bytes. For NACK serving, m_nackReciver holds a stored frame, a peer's
// RTCP parser builds the requests beforehand, and the resent packet lands in CountingChannel. Both
// loops first run untimed rounds and check the byte count, so a broken path shows as an error and
// not as a fast result. Each session is detached from its channel before it is destroyed.
constexpr int kVideoBytes = 200 * 1024;
constexpr int kPacketLen = 1400;
// The session's parser is built with the first and the peer's with the second; the peer must name
// kOurSsrc in its NACKs, as they are meant for the session.
constexpr uint32_t kOurSsrc = 0x0A0B0C0D, kPeerSsrc = 0x01020304;

const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// Takes what the session sends and keeps only the byte count.
class CountingChannel : public CTransportChannel {
public:
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback) override { return 0; }
    int sendMedia(const CMediaFrame& frame, int, int) override {
        bytes += frame.size();
        return 0;
    }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
    size_t bytes = 0;
};

struct Host {
    size_t bytes = 0;
    void frame(int, CMediaFrame& f) { bytes += f.size(); }
};

void quiet() {
    CPrintLog::instance()->setConsoleLog(false);
    Ostrel::setLogFilterLevel(-1);
}

// The length field has 16 bits and leaves out the 4 head bytes, so n must not exceed 65535. A
// 1400-byte packet gets '$', channel, 0x05, 0x78 and makes a frame of 1404 bytes.
CMediaFrame dollar(int channel, const unsigned char* p, size_t n) {
    CMediaFrame f(static_cast<unsigned>(n + 4), 0);
    const unsigned char head[4] = {'$', static_cast<unsigned char>(channel), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n)};
    f.putBuffer(head, 4);
    f.putBuffer(p, static_cast<unsigned>(n));
    return f;
}

// The channel is borrowed and must outlive the session or be taken out again by unsetSession.
// Channels 0 and 1 have to match the ones passed to dollar and onRecv, since they tell RTP from
// RTCP.
void setSession(CMediaSessionImpl& s, CountingChannel& channel, uint32_t direction) {
    Ostrel::CGuard g(s.m_mutex);
    s.m_transport = &channel;
    MediaInfo& m = s.m_data_info.media_info[0];
    m.enable = 1;
    m.data_direction = direction;
    m.rtp_channel = 0;
    m.rtcp_channel = 1;
    s.m_rtcpParser[0].reset(new CRtcpParser(kOurSsrc));
}

void unsetSession(CMediaSessionImpl& s) {
    Ostrel::CGuard g(s.m_mutex);
    s.m_transport = nullptr;
}

void receiveLoop(benchmark::State& state, bool nackRoad) {
    initCorvalentParseCreaterComponent();
    initCorvalentRtpReceptionStatsComponent();
    quiet();
    const auto frame = corvalent_bench::h264KeyFrame(kVideoBytes);
    std::vector<CMediaFrame> bare = corvalent_bench::rtpPacketFrames(frame, RTP_ENC_H264, 96, 90000, 'I', kPacketLen);
    if (bare.empty()) {
        state.SkipWithError("packer failed");
        return;
    }
    std::vector<CMediaFrame> pk;
    size_t wireBytes = 0;
    for (const CMediaFrame& b : bare) {
        // A copy with the head in front, made once; wireBytes thus holds RTP headers and '$' heads
        // too, and it is this sum that goes to reportPackets.
        pk.push_back(dollar(0, b.getBuffer(), b.size()));
        wireBytes += pk.back().size();
    }
    CountingChannel channel;
    Host host;
    {
        CMediaSessionImpl s(nullptr, nullptr);
        setSession(s, channel, kDirectionReceive);
        s.m_dataSink = CDataSink::create();
        TransformatParameterEx param(kSdp, 0);
        param.kind = 3;
        s.m_dataSink->attach(TRANSFORMAT_PRIVATE, CDataSink::FrameProc(&host, &Host::frame), CDataSink::FrameProc());
        if (s.m_dataSink->init(TRANSFORMAT_RTP, param, TransformatCreateProc(), true, true) != 0) {
            state.SkipWithError("no receive converter");
            unsetSession(s);
            return;
        }
        if (nackRoad) {
            s.m_nackSender = Component::TComPtr<INackSender>(CNackSender::create(20, 0, 100, true));
            // The callback holds a plain pointer to s, so it must be unregistered before s goes
            // out of scope, which the block after the measurement does.
            s.m_nackSender->registerEventProc(INackSender::EventProc(&s, &CMediaSessionImpl::onNackSenderEvent));
        }
        uint16_t seq = 0;
        uint32_t ts = 0;
        auto once = [&]() {
            host.bytes = 0;
            for (CMediaFrame& f : pk) {
                // Steps over the '$' head to the RTP header: bytes 2 and 3 are the sequence
                // number, 4 to 7 the timestamp, big-endian. The same packets serve each round, so
                // without new numbers they would look like repeats. seq runs on over the rounds
                // and wraps from 65535 to 0, as RTP allows.
                unsigned char* b = f.getBuffer() + 4;
                b[2] = static_cast<unsigned char>(seq >> 8);
                b[3] = static_cast<unsigned char>(seq);
                b[4] = static_cast<unsigned char>(ts >> 24);
                b[5] = static_cast<unsigned char>(ts >> 16);
                b[6] = static_cast<unsigned char>(ts >> 8);
                b[7] = static_cast<unsigned char>(ts);
                ++seq;
                s.onRecv(0, f, nullptr);
            }
            // 40 ms on the 90000 Hz clock. The value stays the same within a round, as the packets
            // of one frame share a timestamp.
            ts += 3600;
            return host.bytes;
        };
        once();
        once();
        // Two rounds to warm up, the third as proof. A failure skips the timing but not the
        // clean-up below.
        if (once() < frame.size()) {
            state.SkipWithError("frame not rebuilt");
        } else {
            const uint64_t before = corvalent_bench::allocationCount();
            for (auto _ : state) {
                benchmark::DoNotOptimize(once());
                benchmark::ClobberMemory();
            }
            const uint64_t allocs = corvalent_bench::allocationCount() - before;
            corvalent_bench::reportPackets(state, wireBytes, static_cast<double>(pk.size()), allocs);
        }
        if (s.m_nackSender) {
            s.m_nackSender->unRegisterEventProc(INackSender::EventProc(&s, &CMediaSessionImpl::onNackSenderEvent));
            s.m_nackSender.reset();
        }
        unsetSession(s);
    }
}

void nackServeLoop(benchmark::State& state) {
    initCorvalentNackReciverComponent();
    quiet();
    const auto frame = corvalent_bench::h264KeyFrame(kVideoBytes);
    std::vector<CMediaFrame> bare = corvalent_bench::rtpPacketFrames(frame, RTP_ENC_H264, 96, 90000, 'I', kPacketLen);
    if (bare.size() < 2) {
        state.SkipWithError("packer failed");
        return;
    }
    // The stored frame: every packet behind its '$' head, with the packer's
    // extension head {packet count, first sequence number}.
    const uint16_t firstSeq = static_cast<uint16_t>((bare[0].getBuffer()[2] << 8) | bare[0].getBuffer()[3]);
    size_t total = 0;
    for (const CMediaFrame& b : bare) total += b.size() + 4;
    CMediaFrame stored(static_cast<unsigned>(total), 0);
    for (const CMediaFrame& b : bare) {
        const CMediaFrame d = dollar(0, b.getBuffer(), b.size());
        stored.putBuffer(d.getBuffer(), d.size());
    }
    stored.setType('I');
    // Both values are in the byte order of the machine, unlike the big-endian fields in the
    // packets.
    const uint16_t head[2] = {static_cast<uint16_t>(bare.size()), firstSeq};
    Lumivo::CMediaFrame ext(4);
    ext.putBuffer(head, 4);
    stored.setExtHead(ext);

    CountingChannel channel;
    {
        CMediaSessionImpl s(nullptr, nullptr);
        setSession(s, channel, kDirectionSend);
        s.m_nackEnable = 1;
        s.m_nackReciver = Component::TComPtr<INackReciver>(CNackReciver::create());
        // The two calls report differently: init returns true on success, putFrame returns 0.
        if (!s.m_nackReciver->init(stored) || s.m_nackReciver->putFrame(0, stored) != 0) {
            state.SkipWithError("store refused the frame");
            unsetSession(s);
            return;
        }
        // One NACK per packet of the frame, from the peer, naming our SSRC.
        std::vector<CMediaFrame> nacks;
        CRtcpParser peer(kPeerSsrc);
        peer.setPeerSSRC(kOurSsrc);
        for (size_t i = 0; i < bare.size(); ++i) {
            unsigned char buf[64];
            // Goes in as the size of buf and comes back as the length of the packet, so it must be
            // set anew for each NACK.
            unsigned int len = sizeof(buf);
            // The cast lets the number wrap as in RTP: firstSeq 65530 and i = 10 give 4.
            const std::set<unsigned short> one = {static_cast<unsigned short>(firstSeq + i)};
            if (!peer.getNACKPacket(one, buf, len)) {
                state.SkipWithError("no NACK built");
                unsetSession(s);
                return;
            }
            nacks.push_back(dollar(1, buf, len));
        }
        size_t k = 0;
        auto once = [&]() {
            s.onRecv(1, nacks[k], nullptr);
            k = (k + 1) % nacks.size();
        };
        channel.bytes = 0;
        // One full turn, after which k is back at 0 and each packet has been asked for once.
        // Together the resends must carry at least the bytes of the frame.
        for (size_t i = 0; i < nacks.size(); ++i) once();
        if (channel.bytes < frame.size()) {
            state.SkipWithError("nothing resent");
        } else {
            // The average over that turn, as packets can differ in length: 150 requests with
            // 210000 bytes back give 1400.
            const size_t perRequest = channel.bytes / nacks.size();
            const uint64_t before = corvalent_bench::allocationCount();
            for (auto _ : state) {
                once();
                benchmark::ClobberMemory();
            }
            const uint64_t allocs = corvalent_bench::allocationCount() - before;
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(perRequest));
            state.counters["allocs_per_request"] =
                benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
        }
        s.m_nackReciver.reset();
        unsetSession(s);
    }
}

} // namespace

static void BM_Memcpy200K(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kVideoBytes); }
BENCHMARK(BM_Memcpy200K);

static void BM_SessionReceive_200K(benchmark::State& state) { receiveLoop(state, false); }
BENCHMARK(BM_SessionReceive_200K);

static void BM_SessionReceiveNackRoad_200K(benchmark::State& state) { receiveLoop(state, true); }
BENCHMARK(BM_SessionReceiveNackRoad_200K);

static void BM_MemcpyPacket(benchmark::State& state) { corvalent_bench::memcpyLoop(state, kPacketLen + 4); }
BENCHMARK(BM_MemcpyPacket);

static void BM_NackServe(benchmark::State& state) { nackServeLoop(state); }
BENCHMARK(BM_NackServe);
