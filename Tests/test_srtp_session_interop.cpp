// SRTP end to end over the interleaved channel on a loopback connection,
// with Debian's libsrtp2 as the peer. Sending: a live H.264 + AAC source
// through a media session with SRTP keys; the client unprotects every RTP and
// RTCP packet with libsrtp2 and GStreamer's decode of the plaintext gives the
// source's framemd5. Receiving: GStreamer's RTP of an ffmpeg clip, protected
// by libsrtp2 and written as '$' frames into our interleaved channel, comes
// out of the session's receive road as the source's frames; forged,
// replayed, wrongly keyed and unprotected packets among them are dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "support/GstH264Rtp.h"
#include "support/InterleavedAv.h"
#include "support/LibSrtpPeer.h"
#include "support/LiveAvClip.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/SessionSrtpKeys.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr uint32_t kVideoSsrc = 0x5A7E0001, kAudioSsrc = 0x5A7E0002;

struct SuiteCase {
    const char* name;
    int suite;  // 1 HMAC-SHA1-80, 2 -32
    std::vector<uint8_t> mki;
    uint32_t roc;
};

const SuiteCase kSuites[] = {
    {"Sha1_80", 1, {}, 0},
    {"Sha1_32_Mki_Roc7", 2, {0xC0, 0xDE, 0x00, 0x07}, 7},
};

LibSrtpPolicy peerPolicy(const SuiteCase& c, uint32_t ssrc, const std::vector<uint8_t>& key) {
    LibSrtpPolicy p;
    p.rtpTag80 = c.suite == 1;
    p.ssrc = ssrc;
    p.key = key;
    p.mki = c.mki;
    p.window = 1024;
    p.roc = c.roc;
    return p;
}

uint32_t be32At(const Bytes& p, size_t at) {
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

template <typename Pred>
bool waitFor(Pred done, int ms = 10000) {
    for (int i = 0; i < ms / 2 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

class SrtpLiveSend : public LiveAvClipTest, public ::testing::WithParamInterface<SuiteCase> {
protected:
    SrtpLiveSend() : LiveAvClipTest("srtp_session_send") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
    }
    SourceFactory factory;
    RecordingObserver observer;
};

TEST_P(SrtpLiveSend, LibSrtpUnprotectsAndTheDecodeIsTheSource) {
    const SuiteCase& c = GetParam();
    const auto refVideo = esFramemd5(path("src.h264"), "h264");
    const auto refAudio = esFramemd5(path("src.aac"), "aac");
    ASSERT_EQ(refVideo.size(), static_cast<size_t>(kLiveVideoFrames));
    ASSERT_FALSE(refAudio.empty());

    const std::vector<uint8_t> videoKey = srtpMasterKey(0x11), audioKey = srtpMasterKey(0x22);
    LoopbackPair pair = makeLoopbackPair();
    ASSERT_GE(pair.client, 0);
    RtspRequests requests;
    InterleavedChannelPtr ch = interleavedChannelOn(pair.server, requests);
    pair.server = -1;
    ASSERT_TRUE(ch);
    SocketRecorder client(pair.client);
    MediaPlayInfoResponse played;
    SessionPtr s = startLiveAvSender(ch.get(), factory, &observer, true, [&](CMediaSession& m) {
        // The receive direction keys the client's reports, which this client does not send.
        return keySessionMedia(m, 0, srtpKeys(c.suite, videoKey, kVideoSsrc, c.mki, c.roc),
                               srtpKeys(1, srtpMasterKey(0x33), 0)) &&
               keySessionMedia(m, 1, srtpKeys(c.suite, audioKey, kAudioSsrc, c.mki, c.roc),
                               srtpKeys(1, srtpMasterKey(0x44), 0));
    }, &played);
    ASSERT_TRUE(s);
    // The host's views name the SSRC the protected media carries.
    for (int i = 0; i < 2; ++i) {
        SrtpKeyConfig send, recv;
        ASSERT_EQ(s->getSrtpKeyConfig(i, send, recv), 0);
        EXPECT_EQ(send.ssrc, i == 0 ? kVideoSsrc : kAudioSsrc);
        EXPECT_EQ(played.trackInfo[i].ssrc, i == 0 ? kVideoSsrc : kAudioSsrc) << "play answer, media " << i;
    }
    deliverLiveAv(factory, video, audio);
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_TRUE(waitFor([&] { return ch->backlogStats().queuedUnits == 0; }));
    const std::string got = client.stop();

    std::map<int, std::vector<Bytes>> wire;
    ASSERT_TRUE(splitInterleavedStream(got, wire));
    ASSERT_EQ(wire[0].empty() || wire[2].empty(), false) << "video on channel 0, audio on channel 2";
    const struct {
        int channel;
        uint32_t ssrc;
        const std::vector<uint8_t>* key;
        const char* name;
        const std::vector<std::string>* ref;
    } media[] = {{0, kVideoSsrc, &videoKey, "video", &refVideo}, {2, kAudioSsrc, &audioKey, "audio", &refAudio}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.name);
        LibSrtpPeer peer(peerPolicy(c, m.ssrc, *m.key));
        std::vector<Bytes> plain;
        for (size_t i = 0; i < wire[m.channel].size(); ++i) {
            Bytes p = wire[m.channel][i];
            ASSERT_TRUE(peer.unprotect(p, false)) << "packet " << i;
            // Nothing of the payload travels in clear.
            ASSERT_GT(p.size(), 12u);
            EXPECT_NE(Bytes(p.begin() + 12, p.end()),
                      Bytes(wire[m.channel][i].begin() + 12, wire[m.channel][i].begin() + long(p.size())))
                << "packet " << i;
            plain.push_back(p);
        }
        // A replayed packet and a forged tag are refused by the peer too: the tags are real.
        Bytes again = wire[m.channel].back();
        EXPECT_FALSE(peer.unprotect(again, false));
        Bytes forged = wire[m.channel][wire[m.channel].size() / 2];
        forged[forged.size() / 2] ^= 0x40;
        EXPECT_FALSE(peer.unprotect(forged, false));
        // Every report is SRTCP the peer takes. libsrtp2 2.5 looks for the
        // MKI of SRTCP by the SRTP tag length: its reading session takes the
        // _80 RTP policy, which changes nothing of SRTCP's keys or tag.
        LibSrtpPolicy reportPolicy = peerPolicy(c, m.ssrc, *m.key);
        reportPolicy.rtpTag80 = true;
        LibSrtpPeer reports(reportPolicy);
        EXPECT_FALSE(wire[m.channel + 1].empty()) << "reports";
        for (size_t i = 0; i < wire[m.channel + 1].size(); ++i) {
            Bytes r = wire[m.channel + 1][i];
            EXPECT_TRUE(reports.unprotect(r, true)) << "report " << i;
            if (r.size() > 1) {
                EXPECT_EQ(r[1], 200) << "report " << i;
            }
        }
        std::string log;
        EXPECT_EQ(gstDecodeLiveRtp(dir, m.name, plain, m.channel == 0, &log), *m.ref) << log;
    }
    closePair(pair);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpLiveSend, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<SuiteCase>& i) { return std::string(i.param.name); });

class SrtpReceiveRoad : public ::testing::TestWithParam<SuiteCase> {
protected:
    void SetUp() override {
        if (!haveGstH264Rtp()) GTEST_SKIP() << "ffmpeg, tshark or GStreamer missing";
        initCorvalentParseCreaterComponent();
        initCorvalentRtpReceptionStatsComponent();
        dir = testWorkDir("srtp_session_receive");
        ASSERT_NO_FATAL_FAILURE(makeGstH264Rtp(dir, "-g 20 -bf 0", 400, made));
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) run("rm -rf '" + dir + "'");
    }
    std::string dir;
    GstH264Rtp made;
    RecordingObserver observer;
};


TEST_P(SrtpReceiveRoad, LibSrtpProtectedRtpComesOutAsTheSourceFrames) {
    const SuiteCase& c = GetParam();
    const uint32_t ssrc = be32At(made.packets[0], 8);
    const std::vector<uint8_t> key = srtpMasterKey(0x5C);
    LibSrtpPeer sender(peerPolicy(c, ssrc, key));
    LibSrtpPeer stranger(peerPolicy(c, ssrc, srtpMasterKey(0x5D)));

    // The line: every packet protected, and among them packets that must not get in.
    std::string line;
    for (size_t i = 0; i < made.packets.size(); ++i) {
        Bytes p = made.packets[i];
        ASSERT_TRUE(sender.protect(p, false)) << i;
        line += dollarFramed(0, p);
        if (i % 17 == 5 && i + 1 < made.packets.size()) {
            // The next packet in clear, a forged copy of it, one keyed by
            // someone else: each would spoil the picture if taken.
            Bytes next = made.packets[i + 1];
            Bytes clear = next;
            for (size_t k = 12; k < clear.size(); ++k) clear[k] ^= 0x5A;
            line += dollarFramed(0, clear);
            Bytes other = next;
            for (size_t k = 12; k < other.size(); ++k) other[k] ^= 0xA5;
            ASSERT_TRUE(stranger.protect(other, false));
            line += dollarFramed(0, other);
        }
        if (i % 23 == 9) {
            line += dollarFramed(0, p);  // a replay
            Bytes forged = p;
            forged[12 + (forged.size() - 12) / 2] ^= 1;
            line += dollarFramed(0, forged);
        }
    }

    LoopbackPair pair = makeLoopbackPair();
    ASSERT_GE(pair.client, 0);
    RtspRequests requests;
    InterleavedChannelPtr ch = interleavedChannelOn(pair.server, requests);
    pair.server = -1;
    ASSERT_TRUE(ch);
    LogCapture logs;
    ReceivedAv host;
    SessionPtr s = startAvReceiver(ch.get(), made.sdp, 1, host, &observer, [&](CMediaSession& m) {
        // The send direction keys our reports, which this session does not send.
        return keySessionMedia(m, 0, srtpKeys(1, srtpMasterKey(0x66), 0x0BADC0DE), srtpKeys(c.suite, key, 0, c.mki, c.roc));
    });
    ASSERT_TRUE(s);
    ASSERT_TRUE(writeAll(pair.client, line, 20000));
    EXPECT_TRUE(waitFor([&] { return host.videoFrames() >= 40; }, 20000)) << host.videoFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more comes
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(host.videoFrames(), 40u);
    EXPECT_GE(logs.countContaining("srtp decrypt failed"), 1u);

    const std::string out = dir + "/made.h264";
    writeFile(out, host.video());
    const auto want = esFramemd5(made.src, "h264");
    ASSERT_EQ(want.size(), 40u);
    EXPECT_EQ(esFramemd5(out, "h264"), want);
    closePair(pair);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpReceiveRoad, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<SuiteCase>& i) { return std::string(i.param.name); });

}  // namespace
