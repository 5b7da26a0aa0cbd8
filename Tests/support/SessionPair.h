#pragma once
// Two of our media sessions over interleaved channels on loopback with a
// LossyShim between them: the sending one packs a live H.264 + AAC source
// (a scripted host source) into RTP on channels 0-3, the receiving one
// turns what arrives back into private frames for its host (and may send
// video of its own back on media 0). Each side's
// channel reads the other's RTCP. The session timers run on manual ticks
// (the fixture that uses this sets Quorvane::CNTimer::setManualForTest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/NackReciver.h"
#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "support/EncodedSource.h"
#include "support/Loopback.h"
#include "support/LossyShim.h"
#include "support/SessionFakes.h"

namespace corvalent_test {

struct InterleaveDeleter {
    void operator()(Norvi::Corvalent::CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
using InterleavePtr = std::unique_ptr<Norvi::Corvalent::CTransportChannelInterleave, InterleaveDeleter>;

// A channel on fd (which it then owns) for '$' units on channels 0..3.
inline InterleavePtr interleaveOn(int fd) {
    using namespace Norvi::Corvalent;
    InterleavePtr ch(CTransportChannelInterleave::create());
    if (!ch || ch->setInterleaveChannelSock(fd, true) != 0) return nullptr;
    for (int c = 0; c < 4; ++c) ch->addInterleaveChannel(c);
    return ch;
}

// Starts reading '$' units (after the session's setTransport here, so the
// first unit read already has the session's callback to go to).
inline bool startReading(Norvi::Corvalent::CTransportChannelInterleave& ch) {
    return ch.setStreamSeparator(new Norvi::Corvalent::CRtspSeparator, true) == 0;
}

// The receiving host: the payload of every private frame, per media.
struct ReceivedFrames {
    std::mutex mutex;
    std::vector<Bytes> media[2];
    void frame(int mediaIndex, Norvi::Corvalent::CMediaFrame& f) {
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
        if (head <= 0 || mediaIndex < 0 || mediaIndex > 1) return;
        std::lock_guard<std::mutex> g(mutex);
        media[mediaIndex].emplace_back(f.getBuffer() + head, f.getBuffer() + head + dataLen);
    }
    size_t count(int m) {
        std::lock_guard<std::mutex> g(mutex);
        return media[m].size();
    }
    std::vector<Bytes> take(int m) {
        std::lock_guard<std::mutex> g(mutex);
        return media[m];
    }
};

// Host settings applied to a session between create and playMedia.
using SessionSetup = std::function<void(Norvi::Corvalent::CMediaSession&)>;

class SessionPair {
public:
    SessionPair() {
        using namespace Norvi::Corvalent;
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
        initCorvalentNackSenderComponent();
        initCorvalentNackReciverComponent();
    }
    ~SessionPair() { finish(); }

    // Connections, shim and both sessions; false (with a test failure) when a step fails.
    bool open(const std::string& sdp, uint32_t packetSize, const SessionSetup& senderSetup = SessionSetup(),
              const SessionSetup& receiverSetup = SessionSetup()) {
        using namespace Norvi::Corvalent;
        m_toSender = makeLoopbackPair();
        m_toReceiver = makeLoopbackPair();
        if (m_toSender.client < 0 || m_toReceiver.client < 0) return fail("loopback pairs");
        senderChannel = interleaveOn(m_toSender.server);
        m_toSender.server = -1;
        receiverChannel = interleaveOn(m_toReceiver.server);
        m_toReceiver.server = -1;
        if (!senderChannel || !receiverChannel) return fail("interleaved channels");
        shim.reset(new LossyShim(m_toSender.client, m_toReceiver.client));
        shim->drop = drop;
        shim->hold = hold;

        // Receiving session first, so nothing sent is missed.
        receiver.reset(CMediaSession::create(&receiverEvents));
        if (!receiver || receiver->setTransport(receiverChannel.get(), nullptr) != 0 ||
            !startReading(*receiverChannel))
            return fail("receiver");
        if (receiverSetup) receiverSetup(*receiver);
        MediaCreateInfoRequest in;
        in.flags = receiverSends ? 3 : 1;  // data in (and out)
        static std::atomic<int> madeBack{0};
        const std::string backId = "e2e-back-" + std::to_string(++madeBack);
        if (receiverSends) {
            in.dataSourceType = 0;
            in.dataSourceId = backId.c_str();
            in.liveStreamCreateProc = receiverFactory.proc();
        }
        if (receiver->createMedia(in) != 0) return fail("receiver createMedia");
        if (receiverSends) {
            if (!receiverFactory.last) return fail("receiver's source");
            receiverFactory.last->emit(0, sdp);
        }
        if (receiver->attach(TRANSFORMAT_PRIVATE, CMediaSession::FrameProc(&received, &ReceivedFrames::frame)) != 0)
            return fail("attach");
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfoRequest c;
            c.mediaIndex = i;
            c.dataDirection = receiverSends && i == 0 ? 3 : 1;  // receive (and send)
            c.packetSize = packetSize;
            c.rtpChannel = static_cast<uint32_t>(2 * i);
            c.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
            c.pkttype = TRANSFORMAT_RTP;
            c.param = TransformatParameterEx(sdp.c_str(), 0);
            c.param.kind = 3;
            c.need_rtcp = 1;
            MediaConfigInfoResponse r;
            if (receiver->configMedia(c, r) != 0) return fail("receiver configMedia");
        }
        if (receiverSends) {
            if (playAllMedia(*receiver, receiverPlay) != 0) return fail("receiver playMedia");
        } else {
            MediaPlayInfoRequest play;
            play.mediaIndex = -1;
            if (receiver->playMedia(play, receiverPlay) != 0) return fail("receiver playMedia");
        }

        sender.reset(CMediaSession::create(&senderEvents));
        if (!sender || sender->setTransport(senderChannel.get(), nullptr) != 0 || !startReading(*senderChannel))
            return fail("sender");
        if (senderSetup) senderSetup(*sender);
        MediaCreateInfoRequest out;
        out.flags = 2;  // data out
        out.dataSourceType = 0;
        static std::atomic<int> made{0};
        m_sourceId = "e2e-" + std::to_string(++made);
        out.dataSourceId = m_sourceId.c_str();
        out.liveStreamCreateProc = factory.proc();
        if (sender->createMedia(out) != 0 || !factory.last) return fail("sender createMedia");
        factory.last->emit(0, sdp);
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfoRequest c;
            c.mediaIndex = i;
            c.dataDirection = 2;  // send
            c.rtpChannel = static_cast<uint32_t>(2 * i);
            c.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
            c.pkttype = TRANSFORMAT_RTP;
            c.packetSize = packetSize;
            c.need_rtcp = 1;
            MediaConfigInfoResponse r;
            if (sender->configMedia(c, r) != 0) return fail("sender configMedia");
            senderSsrc[i] = r.ssrc;
        }
        if (playAllMedia(*sender, senderPlay) != 0) return fail("sender playMedia");
        shim->start();
        if (sender->startStreaming(CMediaSession::FrameProc()) != 0) return fail("startStreaming");
        if (receiverSends && receiver->startStreaming(CMediaSession::FrameProc()) != 0)
            return fail("receiver startStreaming");
        return true;
    }

    // Delivers the clip in pts order (video on media 0, audio on media 1),
    // the shim's clock at each frame's pts; every `perTick` ms of pts calls tick().
    void play(const std::vector<Au>& video, const std::vector<Au>& audio, const std::function<void()>& tick = {},
              uint64_t perTickMs = 1000) {
        size_t v = 0, a = 0;
        uint64_t nextTick = perTickMs;
        while (v < video.size() || a < audio.size()) {
            const bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ptsMs <= audio[a].ptsMs);
            const Au& au = takeVideo ? video[v] : audio[a];
            while (tick && au.ptsMs >= nextTick) {
                shim->nowMs = static_cast<int64_t>(nextTick);
                tick();
                nextTick += perTickMs;
            }
            shim->nowMs = static_cast<int64_t>(au.ptsMs);
            CMediaFrame f = takeVideo ? privateFrame(au.key ? 'I' : 'P', 2, au.data, au.ptsMs, static_cast<int>(v + 1))
                                      : privateFrame('A', 26, au.data, au.ptsMs, static_cast<int>(a + 1));
            factory.last->deliver(takeVideo ? 0 : 1, f);
            // The receiving side sends the same video back on its media 0.
            if (receiverSends && takeVideo) receiverFactory.last->deliver(0, f);
            takeVideo ? ++v : ++a;
            // Each frame is through the shim before the clock moves on (mostly:
            // a unit the channel writes late gets a later stamp).
            for (int i = 0; i < 20000 && senderChannel->backlogStats().queuedUnits > 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            shim->waitDrained();
        }
    }

    // Waits (bounded) until the receiver has the frame counts or the time is up.
    bool waitFor(size_t videoFrames, size_t audioFrames, int ms = 15000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (received.count(0) >= videoFrames && received.count(1) >= audioFrames) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Lets what is in flight arrive: quiet for quietMs on both channels.
    void settle(int quietMs = 200) {
        size_t last = ~size_t(0);
        for (int i = 0; i < 200; ++i) {
            const size_t n = shim->units().size();
            if (n == last) break;
            last = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
        }
    }

    // Stops both sessions, the channels and the shim (idempotent).
    void finish() {
        using namespace Norvi::Corvalent;
        MediaStopInfoRequest stop;
        if (sender) sender->stopMedia(stop);
        if (receiver) receiver->stopMedia(stop);
        if (shim) {
            settle(100);
            shim->stop();
        }
        sender.reset();
        receiver.reset();
        senderChannel.reset();
        receiverChannel.reset();
        closePair(m_toSender);
        closePair(m_toReceiver);
    }

    // The shim's rules, set before open.
    LossyShim::Rule drop, hold;
    // Set before open: the receiving side's media 0 also sends (video from a
    // source of its own, on channel 0 towards the sender).
    bool receiverSends = false;
    SourceFactory receiverFactory;

    SourceFactory factory;
    RecordingObserver senderEvents, receiverEvents;
    ReceivedFrames received;
    InterleavePtr senderChannel, receiverChannel;
    SessionPtr sender, receiver;
    std::unique_ptr<LossyShim> shim;
    Norvi::Corvalent::MediaPlayInfoResponse senderPlay, receiverPlay;
    uint32_t senderSsrc[2] = {};

private:
    bool fail(const char* what) {
        ADD_FAILURE() << "session pair: " << what;
        return false;
    }
    LoopbackPair m_toSender, m_toReceiver;
    std::string m_sourceId;
};

}  // namespace corvalent_test
