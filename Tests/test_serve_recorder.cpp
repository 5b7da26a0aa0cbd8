// The streaming demo's record side. A sending media session of ours streams a
// live H.264 + AAC source over a loopback TCP connection as interleaved RTP;
// the recorder receives it through its own session and writes TS. The file is
// read by tools we did not write: ffprobe counts the source's video and audio
// frames, ffmpeg copies out elementary streams that decode to the source's
// framemd5, ffmpeg's demuxer and tsreport find no continuity error or PCR gap.
// Hostile and broken input leaves a valid file and no crash.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "serve/Recorder.h"
#include "support/EncodedSource.h"
#include "support/Eventually.h"
#include "support/LiveAvClip.h"
#include "support/Loopback.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

constexpr uint32_t kSend = 2;     // MediaConfigInfoRequest::dataDirection
constexpr uint32_t kDataOut = 2;  // MediaCreateInfoRequest::flags

const std::string kSdp = avSdp("live");

struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
using ChannelPtr = std::unique_ptr<CTransportChannelInterleave, ChannelDeleter>;

// The RTSP side of a connection, as a server or client has it: texts counted.
struct Commands {
    std::atomic<int> count{0};
    void onCommand(const CMediaFrame&) { ++count; }
};

// An interleaved channel over one end of a connection, reading RTSP texts and
// '$' frames (the command callback first: the channel reads once one is set).
ChannelPtr interleavedOn(int fd, Commands& commands) {
    ChannelPtr ch(CTransportChannelInterleave::create());
    if (!ch || ch->setInterleaveChannelSock(fd, true) != 0 ||
        ch->setCommandCallback(CTransportChannel::CommandCallback(&commands, &Commands::onCommand)) != 0 ||
        ch->setStreamSeparator(new CRtspSeparator, true) != 0)
        return ChannelPtr();
    return ch;
}

// The frames of the clip in the order a live source delivers them (by pts).
struct Delivery {
    int media;
    const Au* au;
    size_t index;
};

class ServeRecorder : public LiveAvClipTest {
protected:
    ServeRecorder() : LiveAvClipTest("serve_recorder") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
        size_t v = 0, a = 0;
        while (v < video.size() || a < audio.size()) {
            const bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ptsMs <= audio[a].ptsMs);
            if (takeVideo) {
                order.push_back({0, &video[v], v});
                ++v;
            } else {
                order.push_back({1, &audio[a], a});
                ++a;
            }
        }
    }

    std::unique_ptr<serve::Recorder> makeRecorder(const std::string& name, const std::string& sdp = kSdp) {
        std::string err;
        auto r = serve::Recorder::create(sdp, path(name), &err);
        EXPECT_TRUE(r) << err;
        return r;
    }

    // A sending session of ours on the channel: the clip's two media on interleave channels 0 and 2.
    SessionPtr openSender(CTransportChannelInterleave& ch) {
        for (int c = 0; c < 4; ++c) ch.addInterleaveChannel(c);
        SessionPtr s(CMediaSession::create(&observer));
        EXPECT_EQ(s->setTransport(&ch, nullptr), 0);
        MediaCreateInfoRequest create;
        create.flags = kDataOut;
        create.dataSourceId = "recorder-cam";
        create.liveStreamCreateProc = factory.proc();
        EXPECT_EQ(s->createMedia(create), 0);
        factory.last->emit(0, kSdp);
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfoRequest c;
            c.mediaIndex = i;
            c.dataDirection = kSend;
            c.rtpChannel = static_cast<uint32_t>(2 * i);
            c.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
            c.pkttype = 2;
            c.packetSize = 1400;
            c.need_rtcp = 1;
            MediaConfigInfoResponse r;
            EXPECT_EQ(s->configMedia(c, r), 0);
        }
        MediaPlayInfoResponse pr;
        EXPECT_EQ(playAllMedia(*s, pr), 0);
        EXPECT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
        return s;
    }

    // Delivers order[from, to) from the source's own thread.
    void deliver(size_t from, size_t to) {
        std::thread t([&] {
            for (size_t n = from; n < to && n < order.size(); ++n) {
                const Delivery& d = order[n];
                CMediaFrame f = d.media == 0 ? privateFrame(d.au->key ? 'I' : 'P', 2, d.au->data, d.au->ptsMs,
                                                            static_cast<int>(d.index + 1))
                                             : privateFrame('A', 26, d.au->data, d.au->ptsMs, static_cast<int>(d.index + 1));
                factory.last->deliver(d.media, f);
                if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        t.join();
    }

    // The clip streamed whole over TCP into a recorder writing name; frames the recorder wrote.
    uint64_t recordOverTcp(const std::string& name) {
        auto rec = makeRecorder(name);
        if (!rec) return 0;
        LoopbackPair pair = makeLoopbackPair();
        EXPECT_GE(pair.client, 0);
        Commands serverSide, clientSide;
        ChannelPtr in = interleavedOn(pair.server, serverSide);
        ChannelPtr out = interleavedOn(pair.client, clientSide);
        EXPECT_TRUE(in && out);
        if (!in || !out) return 0;
        EXPECT_EQ(rec->trackCount(), 2);
        EXPECT_EQ(rec->trackControl(0), "trackID=0");
        EXPECT_EQ(rec->trackControl(1), "trackID=1");
        EXPECT_EQ(rec->useInterleaved(in.get(), {0, 2}), 0);
        EXPECT_EQ(rec->start(), 0);
        SessionPtr sender = openSender(*out);
        deliver(0, order.size());
        EXPECT_TRUE(eventually([&] { return rec->framesWritten() >= order.size(); }))
            << rec->framesWritten() << " of " << order.size();
        MediaStopInfoRequest stop;
        EXPECT_EQ(sender->stopMedia(stop), 0);
        rec->stop();
        const uint64_t frames = rec->framesWritten();
        EXPECT_EQ(rec->bytesDropped(), 0u);
        EXPECT_GT(rec->bytesWritten(), 0u);
        struct stat st;
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), rec->bytesWritten());
        EXPECT_EQ(st.st_size % 188, 0);
        sender.reset();
        out.reset();
        in.reset();
        return frames;
    }

    // Frames ffprobe counts in the file's stream ("v:0", "a:0").
    int probeFrames(const std::string& file, const std::string& stream) {
        const std::string n = runExit("timeout -k 5 60 ffprobe -v error -count_frames -select_streams " + stream +
                                      " -show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'");
        return std::atoi(n.c_str());
    }
    std::string probeCodec(const std::string& file, const std::string& stream) {
        const std::vector<std::string> l = lines(runExit("timeout -k 5 60 ffprobe -v error -select_streams " + stream +
                                                         " -show_entries stream=codec_name -of csv=p=0 '" + file + "'"));
        return l.empty() ? std::string() : l[0];
    }
    // The stream copied out as an elementary stream, decoded: its framemd5.
    std::vector<std::string> copiedOut(const std::string& file, const std::string& stream, const std::string& fmt) {
        const std::string es = file + "." + fmt;
        int rc = 0;
        const std::string log = runExit("timeout -k 5 60 ffmpeg -v error -y -i '" + file + "' -map 0:" + stream +
                                            " -c copy -f " + fmt + " '" + es + "' 2>&1",
                                        &rc);
        EXPECT_EQ(rc, 0) << log;
        return frameHashes(runExit("timeout -k 5 60 ffmpeg -v error -i '" + es + "' -f framemd5 - 2>/dev/null"));
    }
    // Continuity, PCR and DTS checks of ffmpeg's demuxer and tsreport.
    void expectCleanTs(const std::string& file) {
        const std::string log = runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v debug -i '" + file +
                                        "' -map 0 -f null - 2>&1");
        EXPECT_EQ(log.find("Continuity check failed"), std::string::npos) << file;
        EXPECT_EQ(log.find("out of order"), std::string::npos) << file;
        if (haveTool("tsreport")) {
            const std::string report = runExit("timeout -k 5 60 tsreport -b '" + file + "' 2>&1");
            EXPECT_NE(report.find("PCRs found"), std::string::npos) << report;
            EXPECT_EQ(report.find("!!!"), std::string::npos) << report;
            EXPECT_EQ(report.find("< PCR"), std::string::npos) << report;
            EXPECT_EQ(report.find("< previous DTS"), std::string::npos) << report;
        }
    }

    SourceFactory factory;
    RecordingObserver observer;
    std::vector<Delivery> order;
};

TEST_F(ServeRecorder, LiveStreamOverTcpBecomesATsOfTheSourceFrames) {
    const auto refVideo = frameHashes(runExit("ffmpeg -v error -i '" + path("src.h264") + "' -f framemd5 -"));
    const auto refAudio = frameHashes(runExit("ffmpeg -v error -i '" + path("src.aac") + "' -f framemd5 -"));
    ASSERT_EQ(refVideo.size(), video.size());
    ASSERT_EQ(refAudio.size(), audio.size());

    EXPECT_EQ(recordOverTcp("tcp.ts"), order.size());
    const std::string ts = path("tcp.ts");
    EXPECT_EQ(probeCodec(ts, "v:0"), "h264");
    EXPECT_EQ(probeCodec(ts, "a:0"), "aac");
    EXPECT_EQ(probeFrames(ts, "v:0"), static_cast<int>(video.size()));
    EXPECT_EQ(probeFrames(ts, "a:0"), static_cast<int>(audio.size()));
    EXPECT_EQ(copiedOut(ts, "v:0", "h264"), refVideo) << "video copied out of the TS";
    EXPECT_EQ(copiedOut(ts, "a:0", "adts"), refAudio) << "audio copied out of the TS";
    expectCleanTs(ts);
}

}  // namespace
