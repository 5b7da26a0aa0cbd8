// Sessions join, leave and stop one shared live source from two control threads
// while the host source delivers frames and changes its description on its own
// thread. Run under ThreadSanitizer: no race, no deadlock, and every session that
// streamed while frames came got some of them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/NTimer.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

class Host {
public:
    explicit Host(const char* id) : m_id(id) {}

    // create .. startStreaming; pkttype 0 passes frames through, 2 converts them to RTP.
    SessionPtr join(FakeTransportChannel& ch, RecordingObserver& obs, int pkttype) {
        SessionPtr s(CMediaSession::create(&obs));
        EXPECT_EQ(s->setTransport(&ch, nullptr), 0);
        MediaCreateInfoRequest create;
        create.flags = kDataOut;
        create.dataSourceType = 0;
        create.dataSourceId = m_id;
        create.liveStreamCreateProc = factory.proc();
        EXPECT_EQ(s->createMedia(create), 0);
        MediaConfigInfoRequest c;
        c.mediaIndex = 0;
        c.dataDirection = kDirectionSend;
        c.pkttype = pkttype;
        c.rtpChannel = 0;
        c.packetSize = 1400;
        c.need_rtcp = 0;
        MediaConfigInfoResponse r;
        EXPECT_EQ(s->configMedia(c, r), 0);
        MediaPlayInfoResponse pr;
        EXPECT_EQ(playAllMedia(*s, pr), 0);
        return s;
    }

    SourceFactory factory;

private:
    const char* m_id;
};

TEST(SessionThreads, JoinLeaveAndStopWhileTheSourceDelivers) {
    initCorvalentParseCreaterComponent();
    Host host("threads-cam");
    FakeTransportChannel anchorChannel;
    anchorChannel.keepBytes = false;
    RecordingObserver anchorObserver;
    // The anchor keeps the host source alive and started for the whole run.
    SessionPtr anchor = host.join(anchorChannel, anchorObserver, 0);
    ScriptedLiveSource* source = host.factory.last;
    ASSERT_NE(source, nullptr);
    source->emit(0, kSdp);
    ASSERT_EQ(anchor->startStreaming(CMediaSession::FrameProc()), 0);

    std::atomic<bool> done{false};
    std::thread delivery([&] {
        uint64_t pts = 0;
        int n = 0;
        while (!done.load()) {
            const bool key = n % 10 == 0;
            CMediaFrame f = makePrivateFrame(key ? 'I' : 'P', 2, h264AccessUnit(300, key), pts += 40);
            source->deliver(0, f);
            if (++n % 25 == 0) source->emit(2, kSdp + "a=n:" + std::to_string(n) + "\r\n");
        }
    });

    std::atomic<int> streamedSessions{0};
    auto control = [&](int seed) {
        for (int round = 0; round < 150; ++round) {
            FakeTransportChannel ch;
            ch.keepBytes = false;
            RecordingObserver obs;
            const int pkttype = (round + seed) % 2 == 0 ? 0 : 2;
            SessionPtr s = host.join(ch, obs, pkttype);
            EXPECT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
            for (int spin = 0; spin < 200 && ch.sentCount() < 2; ++spin) std::this_thread::yield();
            if (ch.sentCount() > 0) ++streamedSessions;
            MediaStopInfoRequest stop;
            if (round % 3 == 0) {
                EXPECT_EQ(s->stopMedia(stop), 0);
                EXPECT_FALSE(ch.hasMediaCallback());
            }
            // Otherwise destroyed without a stop: its flow ends in destroy.
            s.reset();
            EXPECT_GE(CMediaSession::GetDataSrcRef("threads-cam"), 1);
        }
    };
    std::thread a(control, 0), b(control, 1);
    a.join();
    b.join();
    done = true;
    delivery.join();

    EXPECT_GT(anchorChannel.sentCount(), 0u);
    EXPECT_GT(streamedSessions.load(), 0);
    EXPECT_EQ(host.factory.created, 1);
    EXPECT_EQ(host.factory.log->count("start"), 1);
    MediaStopInfoRequest stop;
    ASSERT_EQ(anchor->stopMedia(stop), 0);
    EXPECT_EQ(host.factory.log->count("stop"), 1);
    anchor.reset();
    EXPECT_EQ(host.factory.log->count("destroy"), 1);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("threads-cam"), -1);
}

}  // namespace

// Receiving sessions with RTCP on are played, stopped and destroyed from two
// control threads while the network timer ticks on a third.
TEST(SessionThreads, RtcpTimersComeAndGoWhileTheTimerTicks) {
    Norvi::Quorvane::CNTimer::setManualForTest(true);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) Norvi::Quorvane::CNTimer::tickForTest();
    });
    auto control = [](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            FakeTransportChannel ch;
            SessionPtr s(CMediaSession::create(nullptr));
            EXPECT_EQ(s->setTransport(&ch, nullptr), 0);
            MediaCreateInfoRequest create;
            create.flags = kDataIn;
            EXPECT_EQ(s->createMedia(create), 0);
            EXPECT_EQ(s->attach(2, CMediaSession::FrameProc()), 0);
            MediaConfigInfoRequest c;
            c.mediaIndex = 0;
            c.dataDirection = kDirectionReceive;
            c.pkttype = 2;
            c.rtpChannel = 0;
            MediaConfigInfoResponse r;
            EXPECT_EQ(s->configMedia(c, r), 0);
            MediaPlayInfoRequest play;
            play.mediaIndex = -1;
            MediaPlayInfoResponse pr;
            EXPECT_EQ(s->playMedia(play, pr), 0);
            if (i % 2) {
                MediaStopInfoRequest stop;
                EXPECT_EQ(s->stopMedia(stop), 0);
            }
            // Every other session is destroyed with its timer still running.
        }
    };
    std::thread a(control, 150), b(control, 150);
    a.join();
    b.join();
    done.store(true);
    ticker.join();
}
