// A live H.264 + AAC source through a media session into the interleaved
// channel over a real loopback connection. The test client sends RTSP
// requests that the host answers through the channel while the media flows;
// the client splits what it read into RTSP replies and '$' frames, whose RTP
// decodes with GStreamer to the source's framemd5. The bytes it read are also
// written as a capture (TCP from port 554) and dissected by tshark: RTSP and
// interleaved RTP, nothing malformed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtspSeparator.h"
#include "Media/MediaSessionImpl.h"
#include "Transport/TransportChannelInt.h"
#include "support/EncodedSource.h"
#include "support/InterleavedAv.h"
#include "support/LiveAvClip.h"
#include "support/Loopback.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;

namespace {

// Runs one live send over a loopback TCP connection, then judges the bytes that came out at the
// far end. The source thread feeds frames through the session into the channel, the reader thread
// appends what arrives to one string, and the test thread sends requests that Host answers through
// the same channel. The string is parsed after the reader is joined, so it needs no lock.
// Callback, separator and channel numbers are in place before the first request, and the session
// starts once that request is answered.
constexpr int kVideoFrames = kLiveVideoFrames;

struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};

// The host side of the connection: answers every request with a reply that
// names the interleaved channels.
struct Host {
    // Borrowed from the test's unique_ptr. onCommand dereferences it unchecked, so it is set
    // before the callback is registered.
    CTransportChannelInterleave* channel = nullptr;
    std::mutex mutex;
    std::vector<std::string> requests;
    std::atomic<int> replies{0};

    void onCommand(const CMediaFrame& f) {
        std::string req(reinterpret_cast<const char*>(f.getBuffer()), f.size());
        std::string cseq = "0";
        const size_t at = req.find("CSeq: ");
        // The value starts six characters past the match and ends at the line break: in "CSeq: 12"
        // the break is at offset 8, so the length is 8 - 6 = 2. A request without the header is
        // answered with 0.
        if (at != std::string::npos) cseq = req.substr(at + 6, req.find("\r\n", at) - at - 6);
        {
            std::lock_guard<std::mutex> g(mutex);
            requests.push_back(req);
        }
        const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                                  "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 5a5a5a5a\r\n\r\n";
        CMediaFrame r(static_cast<unsigned>(reply.size()), 0);
        r.putBuffer(reply.data(), static_cast<unsigned>(reply.size()));
        // A reply counts only when sendCommand reports its full length; otherwise the count stays
        // short and the test's waits run to their limits.
        if (channel->sendCommand(r) == static_cast<int>(reply.size())) ++replies;
    }
};

class InterleavedSession : public LiveAvClipTest {
protected:
    InterleavedSession() : LiveAvClipTest("interleaved_session") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        // The base SetUp may have skipped or failed, and its return does not stop this one.
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
    }

    SourceFactory factory;
    RecordingObserver observer;
};

TEST_F(InterleavedSession, LiveSourceOverTcpDecodesAsTheSourceWithRepliesBetweenFrames) {
    const auto refVideo = frameHashes(runExit("ffmpeg -v error -i '" + path("src.h264") + "' -f framemd5 -"));
    const auto refAudio = frameHashes(runExit("ffmpeg -v error -i '" + path("src.aac") + "' -f framemd5 -"));
    ASSERT_EQ(refVideo.size(), static_cast<size_t>(kVideoFrames));

    LoopbackPair pair = makeLoopbackPair();
    ASSERT_GE(pair.client, 0);
    Host host;
    // Declared before the session, which gets the raw pointer, so the session is released first.
    std::unique_ptr<CTransportChannelInterleave, ChannelDeleter> ch(CTransportChannelInterleave::create());
    ASSERT_TRUE(ch);
    host.channel = ch.get();
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.server, true), 0);
    // The channel was given this descriptor; clearing the pair's copy keeps closePair from seeing
    // it at the end.
    pair.server = -1;
    ASSERT_EQ(ch->setCommandCallback(CTransportChannel::CommandCallback(&host, &Host::onCommand)), 0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    for (int c = 0; c < 4; ++c) ch->addInterleaveChannel(c);

    // The client: the SETUP first, then keep-alives while the media flows; it reads all along.
    std::string got;
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        char buf[65536];
        auto quiet = std::chrono::steady_clock::now();
        for (;;) {
            // Non-blocking, since the connection stays open after the media ends and a blocking
            // read would not notice stopReading.
            const ssize_t n = ::recv(pair.client, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                // Each read restarts the 300 ms of silence that must pass after stopReading, so
                // bytes still in the socket buffers are collected.
                quiet = std::chrono::steady_clock::now();
            } else if (n == 0 || (stopReading && std::chrono::steady_clock::now() - quiet > std::chrono::milliseconds(300))) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const std::string setup =
        "SETUP rtsp://127.0.0.1/live/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    ASSERT_TRUE(writeAll(pair.client, setup));
    // Allows at least 4 s (2000 sleeps of 2 ms). No media has been started yet, so the first bytes
    // on the wire are this reply.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 2000 && host.replies.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return host.replies.load() == 1;
    }());

    SessionPtr s = startLiveAvSender(ch.get(), factory, &observer, false, nullptr);
    ASSERT_TRUE(s);

    // The source's thread delivers; the client sends a request every few frames.
    std::thread source = liveAvDeliverer(factory, video, audio);
    // Twenty requests with CSeq 2 to 21, which with the SETUP make the 21 replies expected below.
    // The pauses spread them over at least 60 ms so that they can fall among the media frames.
    for (int i = 2; i <= 21; ++i) {
        writeAll(pair.client, "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(i) +
                                  "\r\nSession: 5a5a5a5a\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    source.join();
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    // Both conditions are needed: the last reply may be out while media units are still queued,
    // and stopping the reader then could lose them.
    for (int i = 0; i < 2000 && (host.replies.load() < 21 || ch->backlogStats().queuedUnits > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(host.replies.load(), 21);
    stopReading = true;
    reader.join();

    // Split the client's bytes: replies whole, '$' frames intact.
    std::map<int, std::vector<Bytes>> streams;
    std::vector<std::string> replies;
    std::vector<std::vector<uint8_t>> segments;  // one TCP segment per message or '$' frame
    size_t videoPackets = 0;
    size_t i = 0;
    while (i < got.size()) {
        if (got[i] == '$') {
            ASSERT_LE(i + 4, got.size());
            // Big-endian length after '$' and the channel byte: 0x05 0x78 gives 1280 + 120 = 1400.
            // The casts keep a signed char of 0x80 or more from turning negative.
            const size_t len = (size_t(uint8_t(got[i + 2])) << 8) | uint8_t(got[i + 3]);
            ASSERT_LE(i + 4 + len, got.size()) << "a '$' frame cut short";
            // 12 bytes is the fixed RTP header. The version sits in the top two bits of its first
            // byte, so 0x80 >> 6 is 2.
            ASSERT_GE(len, 12u);
            ASSERT_EQ(uint8_t(got[i + 4]) >> 6, 2) << "RTP version at " << i;
            // The decoder gets the RTP packet without the 4-byte prefix, while segments keeps the
            // prefix because the dissector must see the bytes as sent.
            streams[uint8_t(got[i + 1])].emplace_back(got.begin() + long(i + 4), got.begin() + long(i + 4 + len));
            segments.emplace_back(got.begin() + long(i), got.begin() + long(i + 4 + len));
            if (got[i + 1] == 0) ++videoPackets;
            i += 4 + len;
        } else {
            // Each unit ends exactly where the next begins, so a reply written inside a frame
            // would throw the lengths off and land i on other bytes.
            ASSERT_EQ(got.compare(i, 9, "RTSP/1.0 "), 0) << "a reply inside a media unit at " << i;
            const size_t end = got.find("\r\n\r\n", i);
            ASSERT_NE(end, std::string::npos);
            replies.push_back(got.substr(i, end + 4 - i));
            segments.emplace_back(got.begin() + long(i), got.begin() + long(end + 4));
            i = end + 4;
        }
    }
    ASSERT_EQ(replies.size(), 21u);
    for (size_t k = 0; k < replies.size(); ++k)
        EXPECT_NE(replies[k].find("CSeq: " + std::to_string(k + 1) + "\r\n"), std::string::npos) << replies[k];
    ASSERT_EQ(streams.size(), 2u) << "video on channel 0, audio on channel 2";
    std::string log;
    EXPECT_EQ(gstDecodeLiveRtp(dir, "video", streams[0], true, &log), refVideo) << "decoded pictures " << log;
    EXPECT_EQ(gstDecodeLiveRtp(dir, "audio", streams[2], false, &log), refAudio) << "decoded audio frames " << log;

    // The capture: the server's bytes as TCP segments from port 554. The
    // replies' Transport header maps channel 0 to RTP for the dissector.
    if (haveTshark()) {
        const std::string dump = path("server.txt"), pcap = path("server.pcap");
        ASSERT_TRUE(writeText2pcapDump(dump, segments));
        int rc = 0;
        const std::string log = run("timeout -k 5 60 text2pcap -q -T 554,40000 '" + dump + "' '" + pcap + "' 2>&1", &rc);
        ASSERT_EQ(rc, 0) << log;
        const std::string fields = runExit("timeout -k 5 60 tshark -n -r '" + pcap +
                                           "' -o rtsp.desegment_headers:TRUE -o rtsp.desegment_body:TRUE "
                                           "-d tcp.port==554,rtsp -T fields -e frame.protocols 2>&1");
        EXPECT_EQ(fields.find("malformed"), std::string::npos) << fields.substr(0, 2000);
        EXPECT_NE(fields.find("rtsp"), std::string::npos) << fields.substr(0, 2000);
        const std::string expert =
            runExit("timeout -k 5 60 tshark -n -r '" + pcap + "' -d tcp.port==554,rtsp -z expert,error -q 2>&1");
        EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
        // One output line per packet. The replies announce channels 0-1 alone, so audio on channel
        // 2 is not expected in the count, and stderr is dropped to keep warnings out of it.
        const std::string rtp = runExit("timeout -k 5 60 tshark -n -r '" + pcap +
                                        "' -d tcp.port==554,rtsp -Y rtp -T fields -e rtp.seq 2>/dev/null | wc -l");
        EXPECT_EQ(static_cast<size_t>(std::atoi(rtp.c_str())), videoPackets) << "interleaved RTP dissected";
        const std::string rtsp = runExit("timeout -k 5 60 tshark -n -r '" + pcap +
                                         "' -d tcp.port==554,rtsp -Y rtsp.response 2>/dev/null | wc -l");
        EXPECT_EQ(std::atoi(rtsp.c_str()), 21) << "every reply dissected as RTSP";
    }
    closePair(pair);
}

} // namespace
