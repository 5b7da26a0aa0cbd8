// One live source fanned out to 1, 10 and 100 media sessions, each sending into
// a transport channel that only counts: frames passed through unconverted
// (packet type 0) and converted once to RTP and shared (type 2). Bytes per
// second of the source frames beside a memcpy of the same bytes; the cost per
// session per frame and heap allocations per source frame and per session frame
// (the goal: flat per session).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "AllocCounter.h"
#include "PrivateFrame.h"
#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Transport/TransportChannel.h"
#include "Corvalent/Util/PrintLog.h"
#include "MemcpyBaseline.h"
#include "Ostrel/LogFilter.h"
#include "Media/MediaSessionImpl.h"

using namespace Norvi;
using namespace Norvi::Corvalent;

namespace {

// Wires a chain of fakes around real sessions: Host makes the live source, the source keeps the
// callbacks it is given, and each session sends into a CountingChannel. The set-up runs create,
// config, play and start on each session, then the benchmark itself plays the camera by calling
// the source's frame callback. One call of that callback is one iteration, and the sessions' sends
// are counted in the channels. Host and channels are declared before the sessions and so outlive
// them.
constexpr int kPayloadBytes = 16 * 1024;

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

class CountingChannel : public CTransportChannel {
public:
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(MediaCallback) override { return 0; }
    int sendMedia(const CMediaFrame& frame, int, int) override {
        bytes += frame.size();
        ++frames;
        return 0;
    }
    void stop() override {}
    int setStrategy(int, void*) override { return -1; }
    uint64_t bytes = 0;
    uint64_t frames = 0;
};

class BenchSource : public ILiveStreamSource {
public:
    int init(StreamEventProc proc) override {
        events = proc;
        return 0;
    }
    int start(StreamFrameProc proc) override {
        // This callback is the way into the fan-out: frames can be pushed only after start has
        // stored it and before stop clears it.
        frames = proc;
        return 0;
    }
    int stop() override {
        frames.clear();
        return 0;
    }
    int getPacketType() override { return 0; }
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override {
        // The source is made with new in Host::make and ends itself here; it must not be touched
        // afterwards.
        delete this;
        return 0;
    }
    StreamEventProc events;
    StreamFrameProc frames;
};

struct Host {
    BenchSource* last = nullptr;
    // last does not own the source, it only lets the benchmark reach its callbacks. A further call
    // would move it to the newer source.
    ILiveStreamSource* make(const char*) { return last = new BenchSource; }
};

// An H.264 private frame with its frame information, as a host source hands it in.
CMediaFrame makeFrame(int type) {
    CQVFrame qv;
    qv.SetFrameType(static_cast<unsigned char>(type));
    qv.SetQVType(2);
    qv.SetFrameRes(1280, 720);
    qv.SetFrameRate(25);
    std::vector<unsigned char> payload = {0, 0, 0, 1, static_cast<unsigned char>(type == 'I' ? 0x65 : 0x41)};
    // Setting the top bit keeps each filler byte in 0x80 to 0xFF, so no zero and thus no false
    // start code gets into the slice. i = 1 gives 0x87, i = 19 gives 0x85.
    for (int i = 0; i < kPayloadBytes; ++i) payload.push_back(static_cast<unsigned char>(0x80 | (i * 7)));
    CMediaFrame f = corvalent_bench::privateFrame(qv, payload);
    f.setType(type);
    Lumivo::MediaFrameInfo info;
    info.type = type;
    Lumivo::CMediaFrame packet = f.getPacket();
    packet.setFrameInfo(info);
    return f;
}

struct SessionDeleter {
    void operator()(CMediaSession* s) const { s->destroy(); }
};

}  // namespace

static void BM_MemcpyFrameBytes(benchmark::State& state) {
    corvalent_bench::memcpyLoop(state, makeFrame('P').size());
}
BENCHMARK(BM_MemcpyFrameBytes);

// Args: destination packet type, sessions.
static void BM_SessionFanOut(benchmark::State& state) {
    initCorvalentParseCreaterComponent();
    CPrintLog::instance()->setConsoleLog(false);
    Ostrel::setLogFilterLevel(-1);
    const int pkttype = static_cast<int>(state.range(0));
    const int sessions = static_cast<int>(state.range(1));
    state.SetLabel(pkttype == 0 ? "pass-through" : "RTP");
    Host host;
    std::vector<std::unique_ptr<CountingChannel>> channels;
    std::vector<std::unique_ptr<CMediaSession, SessionDeleter>> all;
    for (int i = 0; i < sessions; ++i) {
        channels.emplace_back(new CountingChannel);
        all.emplace_back(CMediaSession::create(nullptr));
        CMediaSession& s = *all.back();
        s.setTransport(channels.back().get(), nullptr);
        MediaCreateInfoRequest create;
        create.flags = kDataOut;
        create.dataSourceId = "bench-cam";
        create.liveStreamCreateProc = LiveStreamCreateProc(&host, &Host::make);
        s.createMedia(create);
        // createMedia must have called Host::make by now, as last is null before. The description
        // goes in once, ahead of the first configMedia, and the later sessions get no event of
        // their own.
        if (i == 0) {
            StreamEventInfo e;
            e.kind = 3;  // an SDP description
            std::memcpy(e.sdp, kSdp, sizeof(kSdp));
            host.last->events(0, &e);
        }
        MediaConfigInfoRequest c;
        c.dataDirection = kDirectionSend;
        c.pkttype = pkttype;
        c.packetSize = 1400;
        c.need_rtcp = 0;
        MediaConfigInfoResponse r;
        s.configMedia(c, r);
        MediaPlayInfoRequest play;
        play.mediaIndex = -1;
        MediaPlayInfoResponse pr;
        s.playMedia(play, pr);
        s.startStreaming(CMediaSession::FrameProc());
    }
    CMediaFrame key = makeFrame('I');
    // A key frame goes first, untimed and ahead of the counter's first reading, so start-up work
    // stays out of the figures.
    host.last->frames(0, key);
    CMediaFrame frame = makeFrame('P');
    const uint64_t before = corvalent_bench::allocationCount();
    for (auto _ : state) {
        host.last->frames(0, frame);
        benchmark::ClobberMemory();
    }
    const double allocs = static_cast<double>(corvalent_bench::allocationCount() - before);
    const double frames = static_cast<double>(state.iterations());
    // The source frame counts once however many sessions take it, so at a flat cost per session
    // the rate drops to about a tenth from 10 to 100 sessions.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
    // Rate and inversion together give seconds per session frame: 1000 iterations with 10 sessions
    // in 0.02 s are 500000 a second, shown as 2 us.
    state.counters["session_frames"] =
        benchmark::Counter(frames * sessions, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = benchmark::Counter(allocs / frames);
    state.counters["allocs_per_session_frame"] = benchmark::Counter(allocs / frames / sessions);
    uint64_t sent = 0;
    for (const auto& ch : channels) sent += ch->frames;
    // The + 1 is the key frame. With 1000 iterations, 10 sessions and one send per frame, 10010 /
    // 1001 / 10 gives 1.
    state.counters["sent_per_session_frame"] = benchmark::Counter(static_cast<double>(sent) / (frames + 1) / sessions);
    MediaStopInfoRequest stop;
    for (auto& s : all) s->stopMedia(stop);
}
BENCHMARK(BM_SessionFanOut)
    ->ArgNames({"type", "sessions"})
    ->Args({0, 1})
    ->Args({0, 10})
    ->Args({0, 100})
    ->Args({2, 1})
    ->Args({2, 10})
    ->Args({2, 100});
