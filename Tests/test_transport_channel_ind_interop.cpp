// Our independent channel against an independent receiver: ffmpeg's H.264
// RTP packets, packed several to a '$'-headed frame, go through sendMedia to
// GStreamer's udpsrc ! rtpjitterbuffer ! rtph264depay on loopback, and the
// decode must equal the source's frame for frame (framemd5). Then a media
// session sends a live H.264 source over the channel to the same receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/Sock.h"
#include "Transport/TransportChannelInd.h"
#include "support/EncodedSource.h"
#include "support/ProcessGroup.h"
#include "support/RtpPeers.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

using Bytes = std::vector<unsigned char>;
using Norvi::Corvalent::CMediaFrame;

using corvalent_test::reapGroup;
using corvalent_test::spawnGroup;

// GStreamer's H.264 RTP receiver on a free loopback port, writing the depayloaded stream to out.
struct H264Receiver {
    explicit H264Receiver(const std::string& out) {
        {
            CSockDgram probe;
            if (probe.Open(CSockAddrStorage("127.0.0.1", 0)) != 0) return;
            port = probe.GetLocalAddr().port();
        }
        const std::string gst = "exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                                " buffer-size=4194304 caps='application/x-rtp,media=video,clock-rate=90000,"
                                "encoding-name=H264,payload=96' ! rtpjitterbuffer latency=300 ! rtph264depay ! "
                                "video/x-h264,stream-format=byte-stream ! filesink location='" + out + "' >/dev/null 2>&1";
        pid = spawnGroup(gst);
        if (pid <= 0) return;
        // udpsrc is up once its port shows in the kernel's table.
        char hexPort[8];
        std::snprintf(hexPort, sizeof(hexPort), ":%04X", port);
        for (int i = 0; i < 500 && !up; ++i) {
            std::ifstream udp("/proc/net/udp");
            std::string line;
            while (std::getline(udp, line))
                if (line.find(std::string("0100007F") + hexPort) != std::string::npos) up = true;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Past the jitter buffer's latency, EOS on SIGINT; true when it ended cleanly.
    bool finish() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const bool ok = reapGroup(pid, 0, SIGINT);
        pid = -1;
        return ok;
    }
    ~H264Receiver() {
        if (pid > 0) reapGroup(pid, 0);
    }
    unsigned short port = 0;
    pid_t pid = -1;
    bool up = false;
};

TEST(TransportChannelIndInterop, GstreamerDecodesWhatTheChannelSends) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    if (!corvalent_test::haveGstreamer({"udpsrc", "rtpjitterbuffer", "rtph264depay", "filesink"}))
        GTEST_SKIP() << "GStreamer elements missing";
    const std::string dir = corvalent_test::testWorkDir("transport_channel_ind_interop");
    const std::string src = dir + "/src.h264", out = dir + "/out.h264";
    int code = -1;
    corvalent_test::runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                            "testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 -threads 1 -g 25 -bf 2 "
                            "-pix_fmt yuv420p -f h264 '" + src + "'",
                            &code);
    ASSERT_EQ(code, 0);
    bool ok = false;
    const std::vector<Bytes> packets = corvalent_test::ffmpegRtpPackets("-i '" + src + "' -c copy -an", 60, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(packets.size(), 50u);

    H264Receiver rx(out);
    ASSERT_TRUE(rx.up) << "gst-launch-1.0 did not start";
    const unsigned short port = rx.port;

    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_NE(ch, nullptr);
    struct End {
        CTransportChannelIndepent* c;
        ~End() { c->destroy(); }
    } end{ch};
    auto* raw = new CSockDgram;
    ASSERT_EQ(raw->Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    TSharedPtr<CSock> sock(raw);
    ASSERT_EQ(ch->addDataChannel(sock, 0, "127.0.0.1", port, true), 0);
    // Up to five packets per frame, as a packer hands them over.
    for (size_t i = 0; i < packets.size(); i += 5) {
        Bytes frame;
        for (size_t k = i; k < packets.size() && k < i + 5; ++k) {
            const Bytes& p = packets[k];
            frame.push_back('$');
            frame.push_back(0);
            frame.push_back(static_cast<unsigned char>(p.size() >> 8));
            frame.push_back(static_cast<unsigned char>(p.size()));
            frame.insert(frame.end(), p.begin(), p.end());
        }
        CMediaFrame f(static_cast<unsigned int>(frame.size()), 0);
        f.putBuffer(frame.data(), static_cast<unsigned int>(frame.size()));
        ASSERT_EQ(ch->sendMedia(f, 0, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(rx.finish());
    const std::string want = corvalent_test::decodeFramemd5(src, "-f h264");
    const std::string got = corvalent_test::decodeFramemd5(out, "-f h264");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

// A media session with a live H.264 source sends over the channel: video RTP
// to GStreamer, the RTCP and the second media's ids to a socket of ours.
TEST(TransportChannelIndInterop, SessionOverTheChannelDecodesAsTheSource) {
    using namespace corvalent_test;
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    if (!haveGstreamer({"udpsrc", "rtpjitterbuffer", "rtph264depay", "filesink"}))
        GTEST_SKIP() << "GStreamer elements missing";
    initCorvalentParseCreaterComponent();
    const std::string dir = testWorkDir("transport_channel_ind_session");
    const std::string src = dir + "/src.h264", out = dir + "/out.h264";
    int code = -1;
    runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
            "-frames:v 50 -c:v libx264 -threads 1 -bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" +
                src + "'",
            &code);
    ASSERT_EQ(code, 0);
    std::vector<Au> video = splitH264(readFile(src));
    ASSERT_EQ(video.size(), 50u);

    H264Receiver rx(out);
    ASSERT_TRUE(rx.up) << "gst-launch-1.0 did not start";
    CSockDgram sink;
    ASSERT_EQ(sink.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    const CSockAddrStorage sinkAt = sink.GetLocalAddr();

    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_NE(ch, nullptr);
    struct End {
        CTransportChannelIndepent* c;
        ~End() { c->destroy(); }
    } end{ch};
    for (int id = 0; id < 4; ++id) {
        auto* raw = new CSockDgram;
        ASSERT_EQ(raw->Open(CSockAddrStorage("127.0.0.1", 0)), 0);
        TSharedPtr<CSock> sock(raw);
        const unsigned short to = id == 0 ? rx.port : sinkAt.port();
        ASSERT_EQ(ch->addDataChannel(sock, id, "127.0.0.1", to, true), 0);
    }

    SourceFactory factory;
    RecordingObserver observer;
    {
        std::unique_ptr<CMediaSession, void (*)(CMediaSession*)> session(CMediaSession::create(&observer),
                                                                         [](CMediaSession* s) { s->destroy(); });
        ASSERT_EQ(session->setTransport(ch, nullptr), 0);
        MediaCreateInfoRequest create;
        create.flags = kDataOut;
        create.dataSourceType = 0;
        create.dataSourceId = "ind-cam";
        create.liveStreamCreateProc = factory.proc();
        ASSERT_EQ(session->createMedia(create), 0);
        factory.last->emit(0,
                           "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n");
        MediaConfigInfoRequest c;
        c.mediaIndex = 0;
        c.dataDirection = kDirectionSend;
        c.rtpChannel = 0;
        c.rtcpChannel = 1;
        c.pkttype = 2;
        c.packetSize = 1400;
        c.need_rtcp = 0;
        MediaConfigInfoResponse r;
        ASSERT_EQ(session->configMedia(c, r), 0);
        MediaPlayInfoRequest play;
        play.mediaIndex = -1;
        MediaPlayInfoResponse pr;
        ASSERT_EQ(session->getPlayResponseInfo(play, pr), 0);
        ASSERT_EQ(session->playMedia(play, pr), 0);
        ASSERT_EQ(session->startStreaming(CMediaSession::FrameProc()), 0);
        std::thread t([&] {
            for (size_t v = 0; v < video.size(); ++v) {
                CMediaFrame f =
                    privateFrame(video[v].key ? 'I' : 'P', 2, video[v].data, 40 * v, static_cast<int>(v + 1));
                factory.last->deliver(0, f);
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        t.join();
        MediaStopInfoRequest stop;
        EXPECT_EQ(session->stopMedia(stop), 0);
    }
    EXPECT_TRUE(rx.finish());
    const std::string want = decodeFramemd5(src, "-f h264");
    const std::string got = decodeFramemd5(out, "-f h264");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

} // namespace
