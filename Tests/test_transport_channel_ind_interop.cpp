// Our independent channel against an independent receiver: ffmpeg's H.264
// RTP packets, packed several to a '$'-headed frame, go through sendMedia to
// GStreamer's udpsrc ! rtpjitterbuffer ! rtph264depay on loopback, and the
// decode must equal the source's frame for frame (framemd5). Then a media
// session sends a live H.264 source over the channel to the same receiver,
// and one sends H.264 + AAC with RTCP to ffmpeg reading an SDP of ours. The
// other way, ffmpeg's RTP muxer sends H.264 and AAC into the channel and a
// receiving session built from ffmpeg's own SDP hands the host the frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/StreamParser/PVFrame.h"
#include "Corvalent/Transport/TransportDefs.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/Sock.h"
#include "Transport/TransportChannelInd.h"
#include "support/EncodedSource.h"
#include "support/InterleavedAv.h"
#include "support/LiveAvClip.h"
#include "support/PrivateFrames.h"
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
using namespace corvalent_test;

// Channels come from create() and are given back through destroy(), so a plain delete must not be
// used. unique_ptr skips its deleter for a null pointer; the check only matters for a direct call.
struct IndChannelDeleter {
    void operator()(CTransportChannelIndepent* c) const {
        if (c) c->destroy();
    }
};
using IndChannelPtr = std::unique_ptr<CTransportChannelIndepent, IndChannelDeleter>;

// A socket on a free loopback port added to ch as channel id, sending to port
// to of 127.0.0.1 (0: no peer). Its own port; 0 on failure.
unsigned short addLoopbackChannel(CTransportChannelIndepent& ch, int id, unsigned short to) {
    // The shared pointer holds the socket as the base type addDataChannel takes, while raw keeps
    // the datagram type for Open and GetLocalAddr.
    auto* raw = new CSockDgram;
    TSharedPtr<CSock> sock(raw);
    // Port 0 lets the kernel choose, so the real number has to be read back afterwards.
    if (raw->Open(CSockAddrStorage("127.0.0.1", 0)) != 0) return 0;
    const unsigned short own = raw->GetLocalAddr().port();
    if (ch.addDataChannel(sock, id, to ? "127.0.0.1" : nullptr, to, true) != 0) return 0;
    return own;
}

// GStreamer's H.264 RTP receiver on a free loopback port, writing the depayloaded stream to out.
struct H264Receiver {
    // Failure shows only as up staying false: no probe port, no child process, or no bound socket
    // within the wait. A test must check up before it sends to port.
    explicit H264Receiver(const std::string& out) {
        {
            // The probe lives in this block alone, so it is gone before gst-launch is told to bind
            // the same port.
            CSockDgram probe;
            if (probe.Open(CSockAddrStorage("127.0.0.1", 0)) != 0) return;
            port = probe.GetLocalAddr().port();
        }
        // exec puts gst-launch in the shell's place, so the signal from finish() reaches it, and
        // -e turns that signal into an EOS that runs through to filesink. Bare RTP does not
        // describe itself, so the caps state codec, clock and payload type; packets sent here must
        // use type 96.
        const std::string gst = "exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                                " buffer-size=4194304 caps='application/x-rtp,media=video,clock-rate=90000,"
                                "encoding-name=H264,payload=96' ! rtpjitterbuffer latency=300 ! rtph264depay ! "
                                "video/x-h264,stream-format=byte-stream ! filesink location='" + out + "' >/dev/null 2>&1";
        pid = spawnGroup(gst);
        if (pid <= 0) return;
        // udpsrc is up once its port shows in the kernel's table.
        char hexPort[8];
        std::snprintf(hexPort, sizeof(hexPort), ":%04X", port);
        // At most 500 rounds of 20 ms, about ten seconds. Datagrams sent before the bind would be
        // lost, and with them the parameter sets at the head of the stream.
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
        // Four times the 300 ms jitter buffer latency, so the last packets have left the buffer
        // before the signal goes out.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const bool ok = reapGroup(pid, 0, SIGINT);
        // Marks the child as reaped, so the destructor does not signal a pid that may belong to
        // another process by then.
        pid = -1;
        return ok;
    }
    // Covers tests that leave through a failed ASSERT before finish().
    ~H264Receiver() {
        if (pid > 0) reapGroup(pid, 0);
    }
    // These initializers run before the constructor body, so an early return there leaves port 0,
    // no pid and up false.
    unsigned short port = 0;
    pid_t pid = -1;
    bool up = false;
};

// The sender side is tested without a session: packets made by ffmpeg go straight into sendMedia,
// so a difference in the decode points at the channel's framing or sending and not at our packer.
TEST(TransportChannelIndInterop, GstreamerDecodesWhatTheChannelSends) {
    if (!corvalent_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    if (!corvalent_test::haveGstreamer({"udpsrc", "rtpjitterbuffer", "rtph264depay", "filesink"}))
        GTEST_SKIP() << "GStreamer elements missing";
    const std::string dir = corvalent_test::testWorkDir("transport_channel_ind_interop");
    const std::string src = dir + "/src.h264", out = dir + "/out.h264";
    int code = -1;
    // Two seconds of video at 25 fps with a key frame every 25 frames. -bf 2 adds B-frames, so
    // decode order differs from display order and reordered timestamps go over the wire. timeout
    // ends a hung encoder after 60 seconds and kills it 5 seconds later.
    corvalent_test::runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "
                            "testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 -threads 1 -g 25 -bf 2 "
                            "-pix_fmt yuv420p -f h264 '" + src + "'",
                            &code);
    ASSERT_EQ(code, 0);
    bool ok = false;
    const std::vector<Bytes> packets = corvalent_test::ffmpegRtpPackets("-i '" + src + "' -c copy -an", 60, &ok);
    ASSERT_TRUE(ok);
    // Fifty frames need at least one packet each, so a capture that stopped early is caught here
    // and not as a puzzling decode mismatch.
    ASSERT_GT(packets.size(), 50u);

    H264Receiver rx(out);
    ASSERT_TRUE(rx.up) << "gst-launch-1.0 did not start";
    const unsigned short port = rx.port;

    IndChannelPtr owner(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly));
    ASSERT_TRUE(owner);
    CTransportChannelIndepent* ch = owner.get();
    // Only id 0 is added, since this test sends RTP and no RTCP.
    ASSERT_NE(addLoopbackChannel(*ch, 0, port), 0);
    // Up to five packets per frame, as a packer hands them over.
    for (size_t i = 0; i < packets.size(); i += 5) {
        Bytes frame;
        for (size_t k = i; k < packets.size() && k < i + 5; ++k) {
            const Bytes& p = packets[k];
            // The interleaved head is '$', a channel number, then the packet length as 16 bits,
            // high byte first: a packet of 1300 bytes gives 0x24 0x00 0x05 0x14. The length leaves
            // out these four bytes, and the receiver of the frame finds the next packet by it.
            frame.push_back('$');
            frame.push_back(0);
            frame.push_back(static_cast<unsigned char>(p.size() >> 8));
            frame.push_back(static_cast<unsigned char>(p.size()));
            frame.insert(frame.end(), p.begin(), p.end());
        }
        CMediaFrame f(static_cast<unsigned int>(frame.size()), 0);
        f.putBuffer(frame.data(), static_cast<unsigned int>(frame.size()));
        ASSERT_EQ(ch->sendMedia(f, 0, 1), 0);
        // Spreads the bursts out. UDP drops what does not fit the receiver's buffer, and one lost
        // packet would already change the decode.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The output file is complete only after the EOS, so the receiver has to end before the file
    // is decoded.
    EXPECT_TRUE(rx.finish());
    const std::string want = corvalent_test::decodeFramemd5(src, "-f h264");
    const std::string got = corvalent_test::decodeFramemd5(out, "-f h264");
    // Two failed decodes would compare equal as empty strings, so the reference is checked first.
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
    // Without B-frames the decode order is the display order, so the rising timestamps given to
    // the frames below are right. aud=1 opens each access unit with a delimiter, which marks the
    // picture boundaries for the split.
    runExit("timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
            "-frames:v 50 -c:v libx264 -threads 1 -bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" +
                src + "'",
            &code);
    ASSERT_EQ(code, 0);
    std::vector<Au> video = splitH264(readFile(src));
    // One access unit per encoded frame; a wrong split would give frames with wrong timestamps.
    ASSERT_EQ(video.size(), 50u);

    H264Receiver rx(out);
    ASSERT_TRUE(rx.up) << "gst-launch-1.0 did not start";
    // Nothing reads this socket. It gives ids 1 to 3 an open port to send to, apart from the video
    // receiver.
    CSockDgram sink;
    ASSERT_EQ(sink.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    const CSockAddrStorage sinkAt = sink.GetLocalAddr();

    IndChannelPtr owner(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly));
    ASSERT_TRUE(owner);
    CTransportChannelIndepent* ch = owner.get();
    // Id 0 is the video RTP and goes to GStreamer; 1, 2 and 3 go to the sink, so no RTCP reaches
    // the depayloader's port.
    for (int id = 0; id < 4; ++id) ASSERT_NE(addLoopbackChannel(*ch, id, id == 0 ? rx.port : sinkAt.port()), 0);

    // Factory, observer and channel are declared outside the session's block, so they outlive the
    // session that holds pointers to them.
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
        // createMedia gets its live source through this callback, which is why factory.last may be
        // used only after that call.
        create.liveStreamCreateProc = factory.proc();
        ASSERT_EQ(session->createMedia(create), 0);
        // The source announces its SDP before configMedia asks for media 0. Payload type 96 and
        // the 90000 clock match the caps given to udpsrc.
        factory.last->emit(0,
                           "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n");
        MediaConfigInfoRequest c;
        c.mediaIndex = 0;
        c.dataDirection = kDirectionSend;
        // These numbers are the ids passed to addLoopbackChannel, and so decide which peer gets
        // the RTP and which the RTCP.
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
        // Frames come from a thread other than the one that set the session up, as with a live
        // source. The lambda captures by reference, so the thread has to be joined before the
        // block ends.
        std::thread t([&] {
            for (size_t v = 0; v < video.size(); ++v) {
                // At 25 fps a frame lasts 40 ms, so frame 10 is stamped 400. The frame numbers
                // start at 1, the index at 0.
                CMediaFrame f =
                    privateFrame(video[v].key ? 'I' : 'P', 2, video[v].data, 40 * v, static_cast<int>(v + 1));
                factory.last->deliver(0, f);
                // Ten times faster than the timestamps claim: the 50 frames take about 200 ms, yet
                // the receiver still gets them in small portions.
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        t.join();
        MediaStopInfoRequest stop;
        EXPECT_EQ(session->stopMedia(stop), 0);
    }
    // The receiver is told to end only after the session has been stopped and destroyed, so the
    // wait in finish() starts after the last frame.
    EXPECT_TRUE(rx.finish());
    const std::string want = decodeFramemd5(src, "-f h264");
    const std::string got = decodeFramemd5(out, "-f h264");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

// Four free loopback UDP ports from an even base (RTP and RTCP of two media).
int freePortQuad() {
    // Gives up with -1 after 50 tries or when the probe cannot open, so callers check for a
    // positive base.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int base = -1;
        {
            CSockDgram probe;
            if (probe.Open(CSockAddrStorage("127.0.0.1", 0)) != 0) return -1;
            // Clears the lowest bit, since RTP takes the even port and RTCP the odd one above it:
            // 40001 becomes 40000.
            base = probe.GetLocalAddr().port() & ~1;
        }
        // Ports below 1024 need privileges, and the upper limit keeps base + 3 within 16 bits: the
        // highest base, 65528, reaches 65531.
        if (base < 1024 || base > 65528) continue;
        bool free = true;
        for (int p = base; p < base + 4 && free; ++p) {
            // If no socket can be made, bind fails on the bad descriptor as well, so the port
            // counts as taken and the next base is tried.
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(p));
            free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(fd);
        }
        if (free) return base;
    }
    return -1;
}

// Some socket is bound to the loopback UDP port (/proc/net/udp, ports in hex).
bool udpPortBound(int port) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), ":%04X ", port);
    const Bytes t = readFile("/proc/net/udp");
    return std::string(t.begin(), t.end()).find(hex) != std::string::npos;
}

// Sits between a sender and a receiver: every datagram that reaches port k
// of the tee is kept and passed on to loopback port targets[k], as it came.
class UdpTee {
public:
    explicit UdpTee(const std::vector<int>& targets) : m_targets(targets) {
        for (size_t k = 0; k < targets.size(); ++k) {
            // Non-blocking, because loop() drains a socket until recv fails. A blocking one would
            // hang there, starve the other ports and never notice m_stop.
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                if (fd >= 0) close(fd);
                continue;
            }
            // 4 MiB asked for, so a burst can wait while the thread is busy with another port. The
            // kernel may cap the size without an error.
            int big = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
            m_fds.push_back(fd);
            m_ports.push_back(ntohs(a.sin_port));
        }
        // Started last: the thread reads m_fds without a lock, which holds only because the
        // vectors no longer change from here on.
        m_thread = std::thread([this] { loop(); });
    }
    // The thread must be joined before the sockets close, or it would poll descriptors that are
    // closed or already reused.
    ~UdpTee() {
        stop();
        for (int fd : m_fds) close(fd);
    }
    // May be called more than once, as a test calls it and the destructor does again; joinable()
    // is false after the first join. The thread notices the flag within one poll timeout, and
    // after the return the kept datagrams no longer change.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool ok() const { return m_fds.size() == m_ports.size() && !m_ports.empty(); }
    int port(int k) const { return m_ports[static_cast<size_t>(k)]; }
    // Returns a copy, so the caller can walk it without the lock while the thread goes on. A port
    // that saw no traffic gives an empty list.
    std::vector<Bytes> seen(int k) {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seen[k];
    }

private:
    void loop() {
        std::vector<pollfd> fds;
        for (int fd : m_fds) fds.push_back(pollfd{fd, POLLIN, 0});
        // Larger than the biggest UDP payload, so no datagram is cut short.
        unsigned char buf[65536];
        while (!m_stop) {
            // The 20 ms timeout bounds how long a stop waits. A timeout and an error both lead
            // back to the check of m_stop.
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                // Takes all that is queued on each socket in turn, whether or not poll named it;
                // an idle socket costs one failed recv.
                for (;;) {
                    const ssize_t n = recv(m_fds[k], buf, sizeof(buf), 0);
                    if (n < 0) break;
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(static_cast<uint16_t>(m_targets[k]));
                    // Passed on before it is recorded and outside the lock, so a caller copying
                    // the list does not hold up the traffic.
                    sendto(m_fds[k], buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                    std::lock_guard<std::mutex> g(m_mutex);
                    m_seen[static_cast<int>(k)].emplace_back(buf, buf + n);
                }
            }
        }
    }

    const std::vector<int> m_targets;
    std::vector<int> m_fds;
    std::vector<int> m_ports;
    // Written by the thread that calls stop() and read by the loop, hence atomic.
    std::atomic<bool> m_stop{false};
    // Guards m_seen, the one container that changes while the thread runs.
    std::mutex m_mutex;
    // Datagrams in order of arrival, keyed by the index of the port and not by its number.
    std::map<int, std::vector<Bytes>> m_seen;
    std::thread m_thread;
};

// RTP payload octets of one packet (past the fixed head, CSRCs, extension and
// padding); -1 when the packet is not sound RTP.
long rtpPayloadOctets(const Bytes& p) {
    // The fixed head is 12 octets, and the top two bits of the first must hold version 2: 0x80 >>
    // 6 is 2.
    if (p.size() < 12 || (p[0] >> 6) != 2) return -1;
    // The low four bits count the CSRCs at four octets each, so two of them give a head of 20.
    size_t head = 12 + 4u * (p[0] & 0x0f);
    if (p[0] & 0x10) {
        if (p.size() < head + 4) return -1;
        // The extension opens with two octets of profile data and two that count the 32-bit words
        // after it: a count of 1 adds 8 octets. The size check above keeps this read inside the
        // packet.
        head += 4 + 4u * readBe16(&p[head + 2]);
    }
    // With the padding bit set, the last octet tells how many octets to drop, itself included.
    size_t pad = (p[0] & 0x20) ? p.back() : 0;
    // Must come before the subtraction, which is unsigned and would wrap. A packet of nothing but
    // its head passes and gives 0, not -1.
    if (p.size() < head + pad) return -1;
    return static_cast<long>(p.size() - head - pad);
}

class IndChannelAvToFfmpeg : public LiveAvClipTest {
protected:
    IndChannelAvToFfmpeg() : LiveAvClipTest("transport_channel_ind_av") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        // GTEST_SKIP and ASSERT in the base SetUp return only from that function, so its outcome
        // has to be asked for here.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!haveTshark()) GTEST_SKIP() << "tshark/text2pcap not installed";
        initCorvalentParseCreaterComponent();
    }
};

// A media session sends H.264 and AAC with RTCP over the channel to the ports
// of an SDP we wrote; ffmpeg reads that SDP and decodes what it receives. Its
// decode equals the source's for both media, and our sender reports dissect
// in tshark with the media's SSRC, a current wall clock and the counts of
// what was really sent.
TEST_F(IndChannelAvToFfmpeg, FfmpegDecodesVideoAndAudioFromOurSdp) {
    const int base = freePortQuad();
    ASSERT_GT(base, 0);
    // Tee port k leads to base + k: 0 and 1 are the video's RTP and RTCP, 2 and 3 the audio's. The
    // channel ids and the seen() calls below use the same order.
    UdpTee tee({base, base + 1, base + 2, base + 3});
    ASSERT_TRUE(tee.ok());

    // The RTCP ports are not named, so ffmpeg takes each RTP port plus one, which is why the base
    // must be even. sizelength 13 and indexlength 3 make each AU header 16 bits.
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ind\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video " + std::to_string(base) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1\r\n"
                            "m=audio " + std::to_string(base + 2) + " RTP/AVP 97\r\n"
                            "a=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;config=1188;sizelength=13;"
                            "indexlength=3;indexdeltalength=3\r\n";
    {
        // The stream closes at the end of this block, so the SDP is fully on disk before ffmpeg
        // opens it.
        std::ofstream f(path("in.sdp"), std::ios::binary);
        f << sdp;
    }
    // The whitelist is needed because an SDP read from a file opens udp and rtp in turn.
    // passthrough stops ffmpeg from doubling or dropping frames to hold a rate, which would break
    // the comparison by frame.
    const pid_t ff = spawnGroup("exec timeout -k 5 120 ffmpeg -hide_banner -nostdin -v error -protocol_whitelist "
                                "file,udp,rtp -buffer_size 4194304 -probesize 100000 -analyzeduration 1000000 -threads 1 -i '" +
                                path("in.sdp") + "' -map 0:v -fps_mode passthrough -f framemd5 '" + path("v.md5") +
                                "' -map 0:a -f framemd5 '" + path("a.md5") + "' >'" + path("ffmpeg.log") + "' 2>&1");
    ASSERT_GT(ff, 0);
    // Ends ffmpeg when an ASSERT leaves the test early. pid is set to -1 once the process has been
    // reaped in the normal way.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) reapGroup(pid, 0);
        }
    } reap{ff};
    bool bound = false;
    // Up to 600 rounds of 20 ms, twelve seconds. All four ports must be open first, or the opening
    // key frame could be lost and the decode would start late.
    for (int i = 0; i < 600 && !bound; ++i) {
        bound = udpPortBound(base) && udpPortBound(base + 1) && udpPortBound(base + 2) && udpPortBound(base + 3);
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(bound) << "ffmpeg did not open the SDP's ports";

    IndChannelPtr owner(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly));
    ASSERT_TRUE(owner);
    CTransportChannelIndepent* ch = owner.get();
    for (int id = 0; id < 4; ++id) ASSERT_NE(addLoopbackChannel(*ch, id, tee.port(id)), 0);

    SourceFactory factory;
    RecordingObserver observer;
    uint32_t ssrc[2] = {0, 0};
    // Taken before and after the streaming, these two times bracket the wall clock the sender
    // reports may carry.
    const time_t before = std::time(nullptr);
    {
        MediaPlayInfoResponse pr;
        SessionPtr session = startLiveAvSender(ch, factory, &observer, true, nullptr, &pr);
        ASSERT_TRUE(session);
        // Kept outside the block, because the packets are checked against these values after the
        // session is gone.
        for (int i = 0; i < 2; ++i) ssrc[i] = pr.trackInfo[i].ssrc;
        deliverLiveAv(factory, video, audio, 3);
        factory.last->emit(4, "");  // the end of the stream: a last report with a BYE
        MediaStopInfoRequest stop;
        EXPECT_EQ(session->stopMedia(stop), 0);
    }
    const time_t after = std::time(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // ffmpeg drains its sockets
    const bool ended = reapGroup(ff, 0, SIGINT);
    reap.pid = -1;
    // From here on the captures are final, so the packets counted below are the full set.
    tee.stop();

    const Bytes log = readFile(path("ffmpeg.log"));
    const std::string ffLog(log.begin(), log.end());
    EXPECT_TRUE(ended) << "ffmpeg ends cleanly on SIGINT\n" << ffLog;
    const Bytes v = readFile(path("v.md5")), a = readFile(path("a.md5"));
    const auto refVideo =
        frameHashes(runExit("ffmpeg -v error -i '" + path("src.h264") + "' -fps_mode passthrough -f framemd5 -"));
    const auto refAudio = frameHashes(runExit("ffmpeg -v error -i '" + path("src.aac") + "' -f framemd5 -"));
    ASSERT_EQ(refVideo.size(), static_cast<size_t>(kLiveVideoFrames));
    // Guards the comparison below: an empty reference would match a decode that produced nothing.
    ASSERT_FALSE(refAudio.empty());
    EXPECT_EQ(frameHashes(std::string(v.begin(), v.end())), refVideo) << ffLog;
    EXPECT_EQ(frameHashes(std::string(a.begin(), a.end())), refAudio) << ffLog;

    // Our sender reports as tshark reads them, beside what the RTP carried.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "video" : "audio");
        long packets = 0, octets = 0;
        uint32_t lastTs = 0;
        for (const Bytes& p : tee.seen(2 * i)) {
            const long n = rtpPayloadOctets(p);
            ASSERT_GE(n, 0);
            // In the RTP head the timestamp sits at octet 4 and the SSRC at octet 8. A foreign
            // SSRC here would make the counts below meaningless.
            ASSERT_EQ(readBe32(&p[8]), ssrc[i]);
            ++packets;
            octets += n;
            lastTs = readBe32(&p[4]);
        }
        ASSERT_GT(packets, 0);
        const std::vector<Bytes> rtcp = tee.seen(2 * i + 1);
        ASSERT_FALSE(rtcp.empty());
        const std::string dump = path("rtcp" + std::to_string(i) + ".txt"), pcap = path("rtcp" + std::to_string(i) + ".pcap");
        ASSERT_TRUE(writeText2pcapDump(dump, rtcp));
        int rc = 0;
        // text2pcap wraps each RTCP datagram in made-up UDP headers; port 5005 has only to agree
        // with the -d option that makes tshark read it as RTCP.
        const std::string t2p = run("timeout -k 5 60 text2pcap -q -u 40001,5005 '" + dump + "' '" + pcap + "' 2>&1", &rc);
        ASSERT_EQ(rc, 0) << t2p;
        // Packet type 200 is the sender report. A compound packet repeats fields such as the
        // version, and occurrence=f keeps the first, so every line has one value per column.
        const std::string fields = runExit("timeout -k 5 60 tshark -n -r '" + pcap +
                                           "' -d udp.port==5005,rtcp -Y 'rtcp.pt == 200' -T fields -E separator=' ' -E occurrence=f "
                                           "-e rtcp.version -e rtcp.senderssrc -e rtcp.timestamp.ntp.msw "
                                           "-e rtcp.timestamp.rtp -e rtcp.sender.packetcount -e rtcp.sender.octetcount "
                                           "2>/dev/null");
        const std::string expert =
            runExit("timeout -k 5 60 tshark -n -r '" + pcap + "' -d udp.port==5005,rtcp -V 2>/dev/null");
        EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
        EXPECT_EQ(expert.find("Expert Info (Error"), std::string::npos) << expert;
        EXPECT_NE(expert.find("Goodbye"), std::string::npos) << "the stream ends with a BYE";
        // Seconds from 1900, where NTP time starts, to 1970, where Unix time does: 25567 days of
        // 86400 seconds.
        const uint64_t ntpEpoch = 2208988800u;
        std::istringstream in(fields);
        std::string line;
        int reports = 0;
        unsigned long lastCount = 0, lastOctets = 0;
        unsigned long lastRtp = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            int version = 0;
            std::string senderText;
            unsigned long msw = 0, rtpTs = 0, count = 0, oct = 0;
            // The order follows the -e options above. A missing column leaves the last reads
            // without input, and the stream's fail state reports the line.
            f >> version >> senderText >> msw >> rtpTs >> count >> oct;
            ASSERT_FALSE(f.fail()) << line;
            // Read as text first, since the SSRC may be printed in hex; base 0 accepts 0x forms as
            // well as decimal.
            const unsigned long sender = std::strtoul(senderText.c_str(), nullptr, 0);
            EXPECT_EQ(version, 2);
            EXPECT_EQ(sender, ssrc[i]);
            // Two seconds of slack on either side. If before were 1000, the seconds would have to
            // be at least 2208989798. The slack is added to msw here, so nothing unsigned is
            // subtracted.
            EXPECT_GE(msw + 2, static_cast<uint64_t>(before) + ntpEpoch) << "wall clock, NTP era";
            EXPECT_LE(msw, static_cast<uint64_t>(after) + ntpEpoch + 2);
            EXPECT_GE(count, lastCount) << "counts never step back";
            EXPECT_GE(oct, lastOctets);
            lastCount = count;
            lastOctets = oct;
            lastRtp = rtpTs;
            ++reports;
        }
        EXPECT_GE(reports, 2) << fields;
        // The counts are running totals and the last report follows the last RTP packet, so it
        // must account for everything the tee saw on the RTP port.
        EXPECT_EQ(lastCount, static_cast<unsigned long>(packets)) << "RTP packets sent";
        EXPECT_EQ(lastOctets, static_cast<unsigned long>(octets)) << "payload octets sent";
        EXPECT_EQ(lastRtp, lastTs) << "the last frame's timestamp";
    }
}

// The host's end of a receiving session: the elementary stream of each media
// from the private frames it is given.
struct ReceivingHost {
    // Cuts the private header off each frame and appends the rest to its media's stream. The
    // lengths are checked against the frame first: a header of 40 and data of 1000 need a frame of
    // at least 1040 bytes. A frame that fails is counted in bad and left out.
    void frame(int media, CMediaFrame& f) {
        int dataLen = 0;
        const int head = CQVFrame::GetHeaderLength(f.getBuffer(), static_cast<int>(f.size()), dataLen);
        std::lock_guard<std::mutex> g(mutex);
        if (head <= 0 || dataLen < 0 || static_cast<unsigned>(head + dataLen) > f.size()) {
            ++bad;
            return;
        }
        Bytes& es = streams[media];
        es.insert(es.end(), f.getBuffer() + head, f.getBuffer() + head + dataLen);
        ++frames[media];
    }
    // Takes the lock because the test polls while frames still arrive. A media without frames yet
    // gives 0.
    size_t count(int media) {
        std::lock_guard<std::mutex> g(mutex);
        return frames[media];
    }
    std::mutex mutex;
    std::map<int, Bytes> streams;
    std::map<int, size_t> frames;
    // Must stay 0; the test reads it without the lock once the session is gone.
    int bad = 0;
};

class IndChannelFromFfmpeg : public LiveAvClipTest {
protected:
    IndChannelFromFfmpeg() : LiveAvClipTest("transport_channel_ind_rx") {}
    void SetUp() override {
        LiveAvClipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        initCorvalentParseCreaterComponent();
    }

    // ffmpeg's RTP muxer sends H.264 and AAC at real-time pace to two ports of
    // the channel; the session is built from the SDP ffmpeg writes, and the
    // frames its host gets decode as the source does. The channel's sockets
    // keep the first datagrams while receiving is paused (until the session
    // is ready). Timed receiving reads the sockets once a pull period;
    // real-time receiving as datagrams come.
    void receiveFromFfmpeg(bool realTime);
};

void IndChannelFromFfmpeg::receiveFromFfmpeg(bool realTime) {
    int rc = 0;
    // The RTP muxer needs the AAC configuration up front: the same frames in MP4.
    run("ffmpeg -v error -y -i '" + path("src.aac") + "' -c copy '" + path("src.m4a") + "'", &rc);
    ASSERT_EQ(rc, 0);

    IndChannelPtr owner(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeRecvPaused));
    ASSERT_TRUE(owner);
    CTransportChannelIndepent* ch = owner.get();
    unsigned char on = realTime ? 1 : 0;
    ASSERT_EQ(ch->setOption("TransportOptRealTimeRecv", &on, 1), 0);
    unsigned short ports[4] = {};
    for (int id = 0; id < 4; ++id) {
        // No peer is given, as these sockets only receive; the returned port is where the tee
        // sends.
        ports[id] = addLoopbackChannel(*ch, id, 0);
        ASSERT_NE(ports[id], 0);
        // Whatever arrives before receiving is enabled waits in this buffer, so it has to hold the
        // stream's start while the session is being set up.
        ASSERT_EQ(ch->setDataChannelOption(id, transportOptRecvBuffer, 4 << 20), 0);
    }
    // What ffmpeg sends is kept on the way, so a loss shows where it happened.
    UdpTee tee({ports[0], ports[1], ports[2], ports[3]});
    ASSERT_TRUE(tee.ok());
    // The tee's ports are picked by the kernel one by one and need not be neighbours, so the RTCP
    // port is named in the URL. Media 1 uses tee ports 2 and 3.
    auto url = [&](int media) {
        return "rtp://127.0.0.1:" + std::to_string(tee.port(2 * media)) + "?rtcpport=" +
               std::to_string(tee.port(2 * media + 1)) + "&pkt_size=1300";
    };
    const pid_t ff = spawnGroup("exec timeout -k 5 60 ffmpeg -hide_banner -nostdin -v error -re -i '" +
                                path("src.h264") + "' -re -i '" + path("src.m4a") + "' -map 0:v -c copy -f rtp '" +
                                url(0) + "' -map 1:a -c copy -f rtp '" + url(1) + "' -sdp_file '" + path("ff.sdp") +
                                "' >'" + path("ffmpeg.log") + "' 2>&1");
    ASSERT_GT(ff, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) reapGroup(pid, 0);
        }
    } reap{ff};
    std::string sdp;
    // The file may be seen half written, so the wait goes on until the audio section, its config
    // and a closing newline are there, for about five seconds at most. The find calls come first,
    // so back() is not reached on an empty string.
    for (int i = 0; i < 500; ++i) {
        const Bytes b = readFile(path("ff.sdp"));
        sdp.assign(b.begin(), b.end());
        if (sdp.find("m=audio") != std::string::npos && sdp.find("config=") != std::string::npos &&
            sdp.back() == '\n')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(sdp.find("m=audio"), std::string::npos) << "ffmpeg wrote no SDP";

    ReceivingHost host;
    RecordingObserver observer;
    {
        SessionPtr session(CMediaSession::create(&observer));
        ASSERT_EQ(session->setTransport(ch, nullptr), 0);
        MediaCreateInfoRequest create;
        create.flags = kDataIn;
        create.dataSourceType = 0;
        create.dataSourceId = "ind-rx";
        ASSERT_EQ(session->createMedia(create), 0);
        // Attached before playMedia and before receiving is enabled, so the first frame already
        // has a host to go to.
        ASSERT_EQ(session->attach(TRANSFORMAT_PRIVATE, CMediaSession::FrameProc(&host, &ReceivingHost::frame)), 0);
        // Media i uses channel ids 2i and 2i + 1, the order in which the ports were added. Both
        // get the whole SDP and pick their part by mediaIndex.
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfoRequest c;
            c.mediaIndex = i;
            c.dataDirection = kDirectionReceive;
            c.rtpChannel = static_cast<uint32_t>(2 * i);
            c.rtcpChannel = static_cast<uint32_t>(2 * i + 1);
            c.pkttype = TRANSFORMAT_RTP;
            c.param = TransformatParameterEx(sdp.c_str(), 0);
            c.param.kind = 3;
            c.need_rtcp = 1;
            MediaConfigInfoResponse r;
            ASSERT_EQ(session->configMedia(c, r), 0);
        }
        MediaPlayInfoRequest play;
        play.mediaIndex = -1;
        MediaPlayInfoResponse pr;
        ASSERT_EQ(session->playMedia(play, pr), 0);
        // Receiving is released only now that the session is playing; the datagrams held in the
        // sockets come in first.
        for (int id = 0; id < 4; ++id) ASSERT_EQ(ch->setDataChannelOption(id, transportOptEnableRecv, 1), 0);

        // ffmpeg is left to end by itself when its inputs run out, so no signal is sent; stopping
        // it would cut the stream short.
        EXPECT_TRUE(reapGroup(ff, 30000)) << "ffmpeg failed or ran too long";
        reap.pid = -1;
        // The last datagrams are in the sockets: wait until the frames stop
        // growing for many timed receive periods.
        size_t seen = 0;
        // Any new frame sets quiet back to 0, so the loop ends after 50 equal counts in a row,
        // about half a second of silence. The limit of 1500 rounds, some 15 seconds, ends it even
        // if frames keep coming.
        for (int quiet = 0, i = 0; quiet < 50 && i < 1500; ++i) {
            const size_t now = host.count(0) + host.count(1);
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        MediaStopInfoRequest stop;
        EXPECT_EQ(session->stopMedia(stop), 0);
        // The channel stops while session and host still exist, so a late datagram has no
        // destroyed object to reach.
        ch->stop();
    }
    tee.stop();
    const Bytes log = readFile(path("ffmpeg.log"));
    const std::string ffLog(log.begin(), log.end());
    EXPECT_EQ(host.bad, 0);
    // The AUs on the wire: ffmpeg's muxer may leave the source's last one out.
    size_t aus = 0;
    for (const Bytes& p : tee.seen(2)) {
        ASSERT_GE(p.size(), 14u);
        // After the 12-octet RTP head come 16 bits with the length of the AU headers in bits. Each
        // header is 16 bits, so a value of 32 means two AUs.
        aus += readBe16(&p[12]) / 16;
    }
    // The wire may carry as many AUs as the source or one fewer: for 100 in the source, 99 and 100
    // pass and 98 fails.
    ASSERT_LE(aus, audio.size());
    ASSERT_GE(aus + 1, audio.size());
    // The streams are read without the lock, since the session that filled them is gone.
    writeFile(path("got.h264"), host.streams[0]);
    writeFile(path("got.aac"), host.streams[1]);
    const auto refVideo =
        frameHashes(runExit("ffmpeg -v error -i '" + path("src.h264") + "' -fps_mode passthrough -f framemd5 -"));
    const auto refAudio = frameHashes(runExit("ffmpeg -v error -i '" + path("src.aac") + "' -f framemd5 -"));
    ASSERT_EQ(refVideo.size(), static_cast<size_t>(kLiveVideoFrames));
    ASSERT_FALSE(refAudio.empty());
    EXPECT_EQ(host.count(0), video.size()) << sdp << ffLog;
    // Audio is held against the AUs seen on the wire and not the source, so an AU the muxer kept
    // back does not count as a loss in the channel.
    EXPECT_EQ(host.count(1), aus) << sdp << ffLog;
    EXPECT_EQ(frameHashes(runExit("ffmpeg -v error -f h264 -i '" + path("got.h264") +
                                  "' -fps_mode passthrough -f framemd5 -")),
              refVideo);
    // Needed before the slice below, whose end would otherwise lie past the end of the vector. One
    // AU decodes to one frame, so the first aus hashes are the ones to expect.
    ASSERT_GE(refAudio.size(), aus);
    EXPECT_EQ(frameHashes(runExit("ffmpeg -v error -i '" + path("got.aac") + "' -f framemd5 -")),
              std::vector<std::string>(refAudio.begin(), refAudio.begin() + static_cast<long>(aus)));
}

// Runs with TransportOptRealTimeRecv set to 0. Up to 4 MiB per socket can wait between two reads,
// so nothing should be lost to the slower pace.
TEST_F(IndChannelFromFfmpeg, TimedReceiveHandsOverWhatFfmpegSends) { receiveFromFfmpeg(false); }

// The same stream and checks with the option set to 1, so both ways of receiving must hand over
// identical frames.
TEST_F(IndChannelFromFfmpeg, RealTimeReceiveHandsOverWhatFfmpegSends) { receiveFromFfmpeg(true); }

} // namespace
