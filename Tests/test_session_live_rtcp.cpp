// A live source whose session sends RTCP: sender reports leave on the frame
// path (the source's delivery thread, inside the shared data source's frame
// pass) and must neither stall the delivery nor be left out. The reports
// carry the SSRC the play response gave.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "support/EncodedSource.h"
#include "support/LiveAvClip.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

class SessionLiveRtcp : public LiveAvClipTest {
protected:
    SessionLiveRtcp() : LiveAvClipTest("session_live_rtcp") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
    }
    SourceFactory factory;
    RecordingObserver observer;
};

TEST_F(SessionLiveRtcp, SenderReportsLeaveFromTheDeliveryThread) {
    FakeTransportChannel ch;
    SessionPtr s(CMediaSession::create(&observer));
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    MediaCreateInfoRequest create;
    create.flags = 2;  // data out
    create.dataSourceId = "rtcp-cam";
    create.liveStreamCreateProc = factory.proc();
    ASSERT_EQ(s->createMedia(create), 0);
    factory.last->emit(0, avSdp("live"));
    for (int i = 0; i < 2; ++i) {
        MediaConfigInfoRequest c;
        c.mediaIndex = i;
        c.dataDirection = 2;  // send
        c.rtpChannel = static_cast<uint32_t>(2 * i);
        c.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
        c.pkttype = 2;
        c.packetSize = 1400;
        c.need_rtcp = 1;
        MediaConfigInfoResponse r;
        ASSERT_EQ(s->configMedia(c, r), 0);
    }
    MediaPlayInfoResponse pr;
    ASSERT_EQ(playAllMedia(*s, pr), 0);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);

    // Delivered at about real pace for longer than the report interval (5 s).
    auto done = std::async(std::launch::async, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        size_t v = 0, a = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(6500)) {
            if (v >= video.size() && a >= audio.size()) v = a = 0;
            const bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ptsMs <= audio[a].ptsMs);
            CMediaFrame f = takeVideo ? privateFrame(video[v].key ? 'I' : 'P', 2, video[v].data, video[v].ptsMs,
                                                     static_cast<int>(v + 1))
                                      : privateFrame('A', 26, audio[a].data, audio[a].ptsMs, static_cast<int>(a + 1));
            factory.last->deliver(takeVideo ? 0 : 1, f);
            takeVideo ? ++v : ++a;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the delivery thread is stuck inside the session";
        std::_Exit(1);  // its thread cannot be ended from here
    }
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);

    std::map<int, int> reports;  // RTCP channel -> sender reports naming the media's SSRC
    for (const SentFrame& f : ch.sent()) {
        if (f.channel != 1 && f.channel != 3) continue;
        ASSERT_GE(f.bytes.size(), 4u + 28u);
        ASSERT_EQ(f.bytes[0], '$');
        EXPECT_EQ(f.bytes[1], f.channel);
        EXPECT_EQ(f.bytes[4] >> 6, 2) << "RTCP version";
        if (f.bytes[5] != 200) continue;
        const uint32_t ssrc = readBe32(&f.bytes[8]);
        if (ssrc == pr.trackInfo[(f.channel - 1) / 2].ssrc) ++reports[f.channel];
    }
    EXPECT_GE(reports[1], 1) << "a sender report for the video";
    EXPECT_GE(reports[3], 1) << "a sender report for the audio";
}

}  // namespace
