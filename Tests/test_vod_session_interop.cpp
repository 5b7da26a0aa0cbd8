// A recorded stream played through a media session: ffmpeg makes a 2 s H.264
// clip, a host playback source holds it as a file of frames with times and
// seeks in it when told, and the session sends it as RTP into a recording
// transport channel. The '$' frames, written per RFC 4571, go through
// GStreamer's depayloader; the decoded pictures' framemd5 must equal ffmpeg's
// decode of the clip from the requested play position on. The host's end of
// the file reaches the session's host as event 3, and a second play restarts
// the clip from the start after a seek.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Media/MediaSessionImpl.h"
#include "support/EncodedSource.h"
#include "support/Eventually.h"
#include "support/InterleavedAv.h"
#include "support/LogCapture.h"
#include "support/LiveAvClip.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"
#include "support/VodFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;
using Norvi::Ostrel::CTime;

namespace {

// A recorded file of video frames: seekByTime moves the read position to the
// first frame at or after the time; play() delivers from there to the end on
// the host's own thread and reports the end of the file.
class ClipVodSource : public ScriptedVodSource {
public:
    ClipVodSource(const std::vector<Au>& frames, std::shared_ptr<SourceLog> log)
        : ScriptedVodSource(std::move(log)), m_frames(frames) {}

    int seekByTime(const CTime& t) override {
        ScriptedVodSource::seekByTime(t);
        const int64_t ms = (t - fileBegin) * 1000;
        m_pos = 0;
        while (m_pos < m_frames.size() && static_cast<int64_t>(m_frames[m_pos].ptsMs) < ms) ++m_pos;
        return 0;
    }
    int getTime(CTime& t) override {
        t = fileBegin + static_cast<int64_t>(m_pos < m_frames.size() ? m_frames[m_pos].ptsMs / 1000 : 2);
        return 0;
    }
    bool newPlay() override {
        ScriptedVodSource::newPlay();
        m_pos = 0;
        return true;
    }
    void play() {
        std::thread t([this] {
            for (; m_pos < m_frames.size(); ++m_pos) {
                const Au& au = m_frames[m_pos];
                CMediaFrame f = privateFrame(au.key ? 'I' : 'P', 2, au.data, au.ptsMs, static_cast<int>(m_pos + 1));
                if (!deliver(0, f)) return;
            }
            emit(3);
        });
        t.join();
    }

private:
    const std::vector<Au>& m_frames;
    size_t m_pos = 0;
};

ClipVodSource* gClip = nullptr;
IVodStreamSource* makeClip(const char*) { return gClip; }

// RFC 4571 stream of the '$' frames sent on one interleave channel.
Bytes rfc4571Of(const std::vector<SentFrame>& sent, int channel) {
    Bytes out;
    for (const SentFrame& f : sent) {
        size_t off = 0;
        while (off + 4 <= f.bytes.size()) {
            EXPECT_EQ(f.bytes[off], '$');
            const size_t len = readBe16(&f.bytes[off + 2]);
            if (off + 4 + len > f.bytes.size()) {
                ADD_FAILURE() << "cut interleaved frame";
                break;
            }
            if (f.bytes[off + 1] == channel) {
                out.push_back(static_cast<uint8_t>(len >> 8));
                out.push_back(static_cast<uint8_t>(len));
                out.insert(out.end(), f.bytes.begin() + long(off + 4), f.bytes.begin() + long(off + 4 + len));
            }
            off += 4 + len;
        }
    }
    return out;
}

// RTP packets with the marker bit (the last of a picture) in an RFC 4571 stream.
size_t markedPackets(const Bytes& rfc4571) {
    size_t off = 0, n = 0;
    while (off + 2 + 12 <= rfc4571.size()) {
        const size_t len = readBe16(&rfc4571[off]);
        n += (rfc4571[off + 3] & 0x80) != 0;
        off += 2 + len;
    }
    return n;
}

class VodSessionInterop : public LiveAvClipTest {
protected:
    VodSessionInterop() : LiveAvClipTest("vod_session_interop") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
        clip = new ClipVodSource(video, log);
        clip->packetType = 0;  // private frames
        clip->fileBegin = CTime(2026, 5, 1, 12, 0, 0);
        clip->fileEnd = clip->fileBegin + 2;
        gClip = clip;
    }

    SessionPtr open(FakeTransportChannel& ch) {
        SessionPtr s(CMediaSession::create(&observer));
        EXPECT_TRUE(openVodVideoSender(*s, &ch, "vod/clip.h264", VodStreamCreateProc(&makeClip), *clip));
        return s;
    }
    // Plays from an NPT start (seconds) and starts sending.
    void playFrom(CMediaSession& s, double startS, MediaPlayInfoResponse& pr) {
        MediaPlayInfoRequest play;
        play.mediaIndex = -1;
        play.rangeType = 0;
        play.range.npt.start = startS;
        play.range.npt.end = 0.0;  // open
        play.speed = 1.0;
        ASSERT_EQ(s.playMedia(play, pr), 0);
        ASSERT_EQ(s.startStreaming(CMediaSession::FrameProc()), 0);
    }
    std::vector<std::string> decode(const Bytes& rtp, const std::string& name) {
        std::string log;
        int rc = 0;
        std::vector<std::string> hashes = gstDecodeRfc4571(dir, name, rtp, true, &log, &rc);
        EXPECT_EQ(rc, 0) << log;
        return hashes;
    }
    // The sender drains on its own thread: wait for the pictures' last packets.
    Bytes sentPictures(FakeTransportChannel& ch, size_t pictures) {
        Bytes rtp;
        EXPECT_TRUE(eventually([&] {
            rtp = rfc4571Of(ch.sent(), 0);
            return markedPackets(rtp) >= pictures;
        })) << markedPackets(rtp) << " pictures sent";
        return rtp;
    }
    size_t endEvents() {
        size_t n = 0;
        for (const auto& e : observer.events()) n += e.sdpEvent && e.event == 3;
        return n;
    }

    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    ClipVodSource* clip = nullptr;  // owned by the session's data source
    RecordingObserver observer;
};

TEST_F(VodSessionInterop, PlayFromASeekDecodesAsTheClipFromThere) {
    const auto ref = frameHashes(runExit("ffmpeg -v error -i '" + path("src.h264") + "' -f framemd5 -"));
    ASSERT_EQ(ref.size(), static_cast<size_t>(kLiveVideoFrames));

    FakeTransportChannel ch;
    SessionPtr s = open(ch);
    MediaPlayInfoResponse pr;
    playFrom(*s, 1.0, pr);
    EXPECT_EQ(pr.range.type, 0u);
    EXPECT_EQ(pr.range.value.npt.start, 1.0);
    EXPECT_EQ(pr.range.value.npt.end, 2.0) << "the file's end";
    EXPECT_EQ(log->count("seekByTime 2026-05-01 12:00:01"), 1);
    EXPECT_EQ(log->count("start"), 1);
    clip->play();
    EXPECT_EQ(endEvents(), 1u) << "the end of the file reaches the host";

    const auto first = decode(sentPictures(ch, 25), "from-1s");
    ASSERT_EQ(first.size(), 25u) << "the pictures from 1 s on (the second key frame)";
    EXPECT_EQ(first, std::vector<std::string>(ref.begin() + 25, ref.end()));

    // After the end: a play from 0 s seeks back and plays the file again.
    ch.clearSent();
    playFrom(*s, 0.0, pr);
    EXPECT_EQ(log->count("newPlay"), 1);
    EXPECT_EQ(log->count("seekByTime 2026-05-01 12:00:00"), 1);
    clip->play();
    EXPECT_EQ(endEvents(), 2u);
    EXPECT_EQ(decode(sentPictures(ch, 50), "again"), ref);

    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(log->count("stop"), 1);
    s.reset();
    EXPECT_EQ(log->count("destroy"), 1);
}

}  // namespace
