// The UDP transport against independent peers on loopback: ffmpeg's RTP
// muxer (H.264 and AAC, real-time pace) sends each stream through its tee to
// our transport and to a plain socket at once, and our transport gets exactly
// the datagrams the plain capture got; and a recorded H.264 RTP packet list
// sent by our transport is put back together by GStreamer's jitter buffer and
// depayloader into pictures equal to the source's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quorvane/Sock.h"
#include "Transport/TransportUdp.h"
#include "support/ProcessGroup.h"
#include "support/RtpPeers.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

using Bytes = std::vector<uint8_t>;

// The transport's data callback copies frames in here while the test thread polls count(), so both
// take the mutex. Code that reads frames directly must hold it too.
struct Collector {
    void onData(int, const CMediaFrame& frame, TransportInfo*) {
        std::lock_guard<std::mutex> g(mutex);
        if (frame.valid() && frame.getBuffer()) frames.emplace_back(frame.getBuffer(), frame.getBuffer() + frame.size());
    }
    // The callback keeps this object's address, so the Collector must stay in place for as long as
    // the transport may call it.
    CTransport::DataProc proc() { return CTransport::DataProc(this, &Collector::onData); }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return frames.size();
    }
    std::mutex mutex;
    std::vector<Bytes> frames;
};

// A bound loopback datagram socket with room for a burst.
TSharedPtr<CSock> boundSocket() {
    // Port 0 lets the kernel choose a free port. A failed open is only recorded here, because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    auto* s = new CSockDgram;
    EXPECT_EQ(s->Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    s->SetSockRecvBuf(4 << 20);
    return TSharedPtr<CSock>(s);
}

// Starts a shell command in a process group of its own.
using corvalent_test::reapGroup;
using corvalent_test::spawnGroup;

// Empties the socket until Recv gives 0 or less. The test calls it for both sockets after one
// poll, so Recv has to return on an empty socket instead of waiting.
void drainPlain(CSockDgram& s, std::vector<Bytes>& out) {
    // 65536 bytes hold the largest possible UDP payload, so no datagram is cut short.
    Bytes buf(65536);
    for (;;) {
        const int n = s.Recv(buf.data(), buf.size());
        if (n <= 0) return;
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
}

// Reads bytes 4 to 7 of the RTP header, most significant first. The caller must have checked that
// they exist.
uint32_t timestampOf(const Bytes& b) { return (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7]; }

// Same packets from two RTP muxers of one tee: every byte equal but the
// timestamp, whose base each muxer draws at random; its steps are equal.
void expectSamePackets(const std::vector<Bytes>& ours, const std::vector<Bytes>& plain) {
    ASSERT_EQ(ours.size(), plain.size());
    // Without this, two empty captures would pass as equal.
    ASSERT_FALSE(plain.empty());
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(ours[i].size(), plain[i].size()) << i;
        // The ranges below need the fixed 12-byte RTP header in both packets, whose sizes are
        // already known to match.
        ASSERT_GE(plain[i].size(), 12u);
        // Bytes 0 to 3 hold the flags, payload type and sequence number; the SSRC and payload from
        // byte 8 on are compared next.
        EXPECT_TRUE(std::equal(ours[i].begin(), ours[i].begin() + 4, plain[i].begin())) << i;
        EXPECT_TRUE(std::equal(ours[i].begin() + 8, ours[i].end(), plain[i].begin() + 8)) << i;
        // Unsigned subtraction stays right when a timestamp wraps: from a base of 0xFFFFFFF0 to
        // 0x00000010 is a step of 0x20.
        EXPECT_EQ(timestampOf(ours[i]) - timestampOf(ours[0]), timestampOf(plain[i]) - timestampOf(plain[0])) << i;
    }
}

// One receiving stream. The callback is set before startReceive so that no early datagram goes
// unrecorded, and the destructor stops the transport before the collector it writes to is
// destroyed.
struct Receiver {
    explicit Receiver(int channel) {
        sock = boundSocket();
        transport = CTransport::create(1, sock, true);
        transport->setChannelId(channel);
        transport->setDataCallback(collector.proc());
        unsigned char rt = 1;
        transport->setOption(transportOptRealTimeRecv, &rt, 1);
        transport->startReceive();
    }
    ~Receiver() {
        transport->stopReceive();
        transport->close();
    }
    unsigned short port() { return sock->GetLocalAddr().port(); }
    TSharedPtr<CSock> sock;
    CTransport* transport = nullptr;
    Collector collector;
};

} // namespace

TEST(TransportUdpInterop, FfmpegRtpArrivesAsAPlainSocketCapturesIt) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    Receiver video(0), audio(2);
    // The rtcp socket is bound but not read: it gives the muxers' RTCP reports a place to go, away
    // from the media ports being compared.
    CSockDgram plainVideo, plainAudio, rtcp;
    ASSERT_EQ(plainVideo.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    ASSERT_EQ(plainAudio.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    ASSERT_EQ(rtcp.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    plainVideo.SetSockRecvBuf(4 << 20);
    plainAudio.SetSockRecvBuf(4 << 20);
    const std::string rtcpPort = std::to_string(rtcp.GetLocalAddr().port());
    // Builds one output of a tee. Both outputs of a stream get the same SSRC and first sequence
    // number, without which their packets could not be compared byte for byte.
    auto slave = [&](const char* opts, unsigned short port) {
        return std::string("[f=rtp:") + opts + "]rtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + rtcpPort +
               "&pkt_size=1300";
    };
    // exec replaces the shell with ffmpeg, so the pid and exit status seen below are ffmpeg's own.
    const std::string cmd =
        "exec ffmpeg -hide_banner -nostdin -v error -re -t 3 -f lavfi -i testsrc=size=352x288:rate=25 -re -t 3 -f lavfi "
        "-i sine=frequency=440:sample_rate=48000 -map 0:v -c:v libx264 -threads 1 -g 25 -bf 2 -pix_fmt yuv420p -f tee '" +
        slave("ssrc=4660:seq=65000", video.port()) + "|" +
        slave("ssrc=4660:seq=65000", plainVideo.GetLocalAddr().port()) + "' -map 1:a -c:a aac -b:a 64k -f tee '" +
        slave("ssrc=22136:seq=7", audio.port()) + "|" + slave("ssrc=22136:seq=7", plainAudio.GetLocalAddr().port()) +
        "' >/dev/null 2>&1";
    const pid_t pid = spawnGroup(cmd);
    ASSERT_GT(pid, 0);
    std::vector<Bytes> plainV, plainA;
    bool exited = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Draining while ffmpeg runs keeps the plain sockets' buffers from filling up. The 50 ms poll
    // limit lets the loop notice an exit even when no data comes; waitpid gives 0 while the child
    // still runs.
    while (!exited && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{plainVideo.GetHandle(), POLLIN, 0}, {plainAudio.GetHandle(), POLLIN, 0}};
        poll(p, 2, 50);
        drainPlain(plainVideo, plainV);
        drainPlain(plainAudio, plainA);
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        // The negative pid signals the whole process group. The waitpid after it blocks until the
        // killed child is reaped.
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg failed or ran too long";
    // Picks up datagrams that came in between the last drain and the exit.
    drainPlain(plainVideo, plainV);
    drainPlain(plainAudio, plainA);
    // Gives the transport up to 300 x 10 ms = 3 s to catch up with the plain capture. Surplus
    // frames do not prolong the wait; the size comparison below catches them.
    for (int i = 0; i < 300 && (video.collector.count() < plainV.size() || audio.collector.count() < plainA.size()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 3 s at 25 pictures a second is 75 pictures, and a picture takes at least one packet.
    EXPECT_GT(plainV.size(), 75u) << "three seconds of video";
    EXPECT_GT(plainA.size(), 100u) << "three seconds of audio";
    {
        std::lock_guard<std::mutex> g(video.collector.mutex);
        expectSamePackets(video.collector.frames, plainV);
    }
    {
        std::lock_guard<std::mutex> g(audio.collector.mutex);
        expectSamePackets(audio.collector.frames, plainA);
    }
}

TEST(TransportUdpInterop, GstreamerDepayloadsWhatOurTransportSends) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    if (!corvalent_test::haveGstreamer({"udpsrc", "rtpjitterbuffer", "rtph264depay", "filesink"}))
        GTEST_SKIP() << "GStreamer elements missing";
    const std::string dir = corvalent_test::testWorkDir("transport_udp_interop");
    const std::string src = dir + "/src.h264", out = dir + "/out.h264";
    int code = -1;
    corvalent_test::runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                            "testsrc=size=320x240:rate=25 -frames:v 60 -c:v libx264 -threads 1 -g 30 -bf 2 "
                            "-pix_fmt yuv420p -f h264 '" + src + "'",
                            &code);
    ASSERT_EQ(code, 0);
    bool ok = false;
    // With -c copy the stream is packetized without encoding it again, so the pictures GStreamer
    // rebuilds can be held against src itself.
    const std::vector<Bytes> packets = corvalent_test::ffmpegRtpPackets("-i '" + src + "' -c copy -an", 60, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(packets.size(), 60u);

    // A free port for udpsrc: bound here, then let go.
    unsigned short port = 0;
    {
        CSockDgram probe;
        ASSERT_EQ(probe.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
        port = probe.GetLocalAddr().port();
    }
    // udpsrc cannot tell what its datagrams carry, so the caps name the clock rate and encoding
    // for the elements after it.
    const std::string gst = "exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                            " buffer-size=4194304 caps='application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                            "payload=96' ! rtpjitterbuffer latency=300 ! rtph264depay ! "
                            "video/x-h264,stream-format=byte-stream ! filesink location='" + out + "' >/dev/null 2>&1";
    const pid_t pid = spawnGroup(gst);
    ASSERT_GT(pid, 0);
    // A failing ASSERT leaves the test early; this destructor still ends the GStreamer group in
    // that case.
    struct Group {
        pid_t pid;
        bool reaped = false;
        ~Group() {
            if (!reaped) reapGroup(pid, 0);
        }
    } group{pid};
    // udpsrc is up once its port shows in the kernel's table (binding it to
    // find out could take it from gst-launch-1.0).
    bool up = false;
    char hexPort[8];
    std::snprintf(hexPort, sizeof(hexPort), ":%04X", port);
    // Waits at most 500 x 20 ms = 10 s.
    for (int i = 0; i < 500 && !up; ++i) {
        std::ifstream udp("/proc/net/udp");
        std::string line;
        while (std::getline(udp, line))
            if (line.find(std::string("0100007F") + hexPort) != std::string::npos) up = true;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << "gst-launch-1.0 did not start";

    TSharedPtr<CSock> sock = boundSocket();
    CTransport* sender = CTransport::create(1, sock, true);
    ASSERT_NE(sender, nullptr);
    // send() below takes no destination, so the peer's address is set once as an option.
    TransportRemoteAddr remote;
    remote.address = CSockAddrStorage("127.0.0.1", port);
    ASSERT_EQ(sender->setOption(transportOptRemoteAddr, &remote, sizeof(remote)), 0);
    for (const Bytes& p : packets) {
        ASSERT_EQ(sender->send(p.data(), static_cast<int>(p.size()), 0, 0), static_cast<int>(p.size()));
        // Spaces the packets out so that the whole list does not reach udpsrc as one burst.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sender->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the jitter buffer's latency
    // Set before the call, so that the destructor does not reap the same group a second time.
    group.reaped = true;
    EXPECT_TRUE(reapGroup(pid, 0, SIGINT)) << "gst-launch-1.0 -e ends with EOS on SIGINT";
    // The decoded pictures are compared, not the file bytes, so a different framing of the same
    // stream does not matter.
    const std::string want = corvalent_test::decodeFramemd5(src, "-f h264");
    const std::string got = corvalent_test::decodeFramemd5(out, "-f h264");
    // Two failed decodes could otherwise match as two empty strings.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}
