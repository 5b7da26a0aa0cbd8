// A live stream end to end in one process: ffmpeg makes an H.264 and an AAC
// stream, a scripted host source delivers them as private frames on its own
// thread, and a media session converts them to RTP and sends them into a
// recording transport channel. The channel's '$' frames, written per RFC 4571,
// go through GStreamer's depayloaders; every decoded frame's framemd5 must equal
// that of ffmpeg's decode of the source. A second session joins the running
// source late and must start at a key frame with the same pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Media/MediaSessionImpl.h"
#include "support/EncodedSource.h"
#include "support/InterleavedAv.h"
#include "support/LiveAvClip.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr int kVideoFrames = kLiveVideoFrames;

const std::string kSdp = avSdp("live");

// RFC 4571 streams per interleave channel of the '$' frames a channel was given.
std::map<int, Bytes> rfc4571ByChannel(const std::vector<SentFrame>& sent) {
    std::map<int, Bytes> out;
    for (const SentFrame& f : sent) {
        size_t off = 0;
        while (off + 4 <= f.bytes.size()) {
            EXPECT_EQ(f.bytes[off], '$');
            const size_t len = readBe16(&f.bytes[off + 2]);
            EXPECT_LE(off + 4 + len, f.bytes.size());
            if (off + 4 + len > f.bytes.size()) break;
            EXPECT_EQ(f.bytes[off + 1], f.channel) << "the head names the media's channel";
            Bytes& b = out[f.bytes[off + 1]];
            b.push_back(static_cast<uint8_t>(len >> 8));
            b.push_back(static_cast<uint8_t>(len));
            b.insert(b.end(), f.bytes.begin() + long(off + 4), f.bytes.begin() + long(off + 4 + len));
            off += 4 + len;
        }
        EXPECT_EQ(off, f.bytes.size());
    }
    return out;
}

class SessionInterop : public LiveAvClipTest {
protected:
    SessionInterop() : LiveAvClipTest("session_interop") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
    }

    SessionPtr open(const char* id, FakeTransportChannel& ch) {
        SessionPtr s(CMediaSession::create(&observer));
        EXPECT_EQ(s->setTransport(&ch, nullptr), 0);
        MediaCreateInfoRequest create;
        create.flags = kDataOut;
        create.dataSourceType = 0;
        create.dataSourceId = id;
        create.liveStreamCreateProc = factory.proc();
        EXPECT_EQ(s->createMedia(create), 0);
        if (!described) {
            factory.last->emit(0, kSdp);
            described = true;
        }
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfoRequest c = mediaConfigRequest(i, kDirectionSend, 2, static_cast<uint32_t>(2 * i), 0);
            MediaConfigInfoResponse r;
            EXPECT_EQ(s->configMedia(c, r), 0);
        }
        MediaPlayInfoResponse pr;
        EXPECT_EQ(playAllMedia(*s, pr), 0);
        for (int i = 0; i < 2; ++i) playedSsrc[&ch][2 * i] = pr.trackInfo[i].ssrc;
        EXPECT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
        return s;
    }

    // Delivers frames [from, to) of the merged pts order from the source's own thread.
    void deliver(size_t from, size_t to) {
        std::thread t([&] {
            size_t v = 0, a = 0, n = 0;
            while (v < video.size() || a < audio.size()) {
                const bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ptsMs <= audio[a].ptsMs);
                CMediaFrame f = takeVideo ? privateFrame(video[v].key ? 'I' : 'P', 2, video[v].data, video[v].ptsMs,
                                                         static_cast<int>(v + 1))
                                          : privateFrame('A', 26, audio[a].data, audio[a].ptsMs, static_cast<int>(a + 1));
                const int index = takeVideo ? 0 : 1;
                takeVideo ? ++v : ++a;
                if (n >= from && n < to) factory.last->deliver(index, f);
                ++n;
            }
        });
        t.join();
    }
    size_t frameCount() const { return video.size() + audio.size(); }

    std::vector<std::string> decodeVideo(const Bytes& rtp, const std::string& name) { return decode(rtp, name, true); }
    std::vector<std::string> decodeAudio(const Bytes& rtp, const std::string& name) { return decode(rtp, name, false); }
    std::vector<std::string> decode(const Bytes& rtp, const std::string& name, bool video) {
        std::string log;
        int rc = 0;
        std::vector<std::string> hashes = gstDecodeRfc4571(dir, name, rtp, video, &log, &rc);
        EXPECT_EQ(rc, 0) << log;
        return hashes;
    }

    SourceFactory factory;
    RecordingObserver observer;
    bool described = false;
    std::map<const FakeTransportChannel*, std::map<int, uint32_t>> playedSsrc;  // by interleave channel

    // Every RTP packet carries the SSRC the play response gave for its media.
    void expectPlayedSsrc(const FakeTransportChannel& ch, const std::map<int, Bytes>& streams) {
        for (const auto& kv : streams) {
            const uint32_t want = playedSsrc[&ch][kv.first];
            EXPECT_NE(want, 0u);
            size_t off = 0, packets = 0;
            while (off + 2 <= kv.second.size()) {
                const size_t len = readBe16(&kv.second[off]);
                ASSERT_GE(len, 12u);
                EXPECT_EQ(readBe32(&kv.second[off + 2 + 8]), want) << "channel " << kv.first;
                off += 2 + len;
                ++packets;
            }
            EXPECT_GT(packets, 0u);
        }
    }
};

TEST_F(SessionInterop, LiveSourceThroughTheSessionDecodesAsTheSource) {
    const auto refVideo = frameHashes(runExit("ffmpeg -v error -i '" + path("src.h264") + "' -f framemd5 -"));
    const auto refAudio = frameHashes(runExit("ffmpeg -v error -i '" + path("src.aac") + "' -f framemd5 -"));
    ASSERT_EQ(refVideo.size(), static_cast<size_t>(kVideoFrames));
    ASSERT_FALSE(refAudio.empty());

    FakeTransportChannel early, late;
    SessionPtr a = open("interop-cam", early);
    // The second session joins at picture 20, before the second key frame (picture 25).
    size_t joinAt = 0;
    {
        size_t v = 0, a2 = 0;
        while (v < 20) {
            if (a2 < audio.size() && audio[a2].ptsMs < video[v].ptsMs) {
                ++a2;
            } else {
                ++v;
            }
            ++joinAt;
        }
    }
    deliver(0, joinAt);
    SessionPtr b = open("interop-cam", late);
    EXPECT_EQ(factory.created, 1);
    deliver(joinAt, frameCount());

    MediaStopInfoRequest stop;
    ASSERT_EQ(a->stopMedia(stop), 0);
    ASSERT_EQ(b->stopMedia(stop), 0);
    EXPECT_EQ(factory.log->count("start"), 1);
    EXPECT_EQ(factory.log->count("stop"), 1);

    std::map<int, Bytes> streams = rfc4571ByChannel(early.sent());
    ASSERT_EQ(streams.size(), 2u) << "video on channel 0, audio on channel 2";
    expectPlayedSsrc(early, streams);
    EXPECT_EQ(decodeVideo(streams[0], "early-video"), refVideo) << "decoded pictures";
    EXPECT_EQ(decodeAudio(streams[2], "early-audio"), refAudio) << "decoded audio frames";

    // The late session starts at a key frame: its pictures are the source's from there on.
    std::map<int, Bytes> lateStreams = rfc4571ByChannel(late.sent());
    ASSERT_TRUE(lateStreams.count(0));
    expectPlayedSsrc(late, lateStreams);
    const auto lateVideo = decodeVideo(lateStreams[0], "late-video");
    ASSERT_FALSE(lateVideo.empty());
    ASSERT_LE(lateVideo.size(), refVideo.size());
    EXPECT_EQ(lateVideo, std::vector<std::string>(refVideo.end() - long(lateVideo.size()), refVideo.end()));
    EXPECT_EQ(lateVideo.size(), 25u) << "from the key frame after the join";
}

}  // namespace
