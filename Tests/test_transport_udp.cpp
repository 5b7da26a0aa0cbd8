// The UDP transport on real loopback datagrams: whole datagrams and the
// growing receive buffer, a datagram larger than the buffer never delivered
// cut short, the SSRC filter and sender recording tables (no host other than
// the expected sender redirects the answers), re-sorting through the
// transport, sends (failures are -1, a refused port does not end the
// stream), options, start/stop from other threads, and datagrams that
// `ffmpeg -f rtp` sends arriving exactly as a plain socket captures them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Transport/RecvPolicy.h"
#include "Corvalent/Transport/RtpResort.h"
#include "Quorvane/Sock.h"
#include "Transport/TransportUdp.h"
#include "support/LogCapture.h"
#include "support/Tools.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using Norvi::Quorvane::CSockAddrStorage;
using Norvi::Quorvane::CSockDgram;

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a 12-byte RTP header and a payload derived from seq. The header fields are big-endian:
// seq 0x0102 gives b[2] = 1 and b[3] = 2. The timestamp in bytes 4..7 stays zero. Since the
// payload also depends on seq, a mixed-up or partly overwritten buffer shows in a plain vector
// comparison.
Bytes rtpPacket(uint16_t seq, uint32_t ssrc, size_t payload = 20, unsigned char pt = 96) {
    Bytes b(12 + payload, 0);
    // RTP version 2 with no padding, extension or CSRC list. Tests overwrite this byte to get a
    // datagram that no longer counts as RTP.
    b[0] = 0x80;
    b[1] = pt;
    b[2] = static_cast<unsigned char>(seq >> 8);
    b[3] = static_cast<unsigned char>(seq);
    b[8] = static_cast<unsigned char>(ssrc >> 24);
    b[9] = static_cast<unsigned char>(ssrc >> 16);
    b[10] = static_cast<unsigned char>(ssrc >> 8);
    b[11] = static_cast<unsigned char>(ssrc);
    for (size_t i = 0; i < payload; ++i) b[12 + i] = static_cast<unsigned char>(seq + i);
    return b;
}

// Stores what the transport delivers. The callback runs while the test thread waits or reads, so
// onData, waitFrames and count take the mutex.
struct Collector {
    // Copies the payload out, so the stored frames do not depend on the transport's buffer after
    // the callback returns. A frame that is invalid or has no buffer is only counted as an
    // exception, and adds nothing to the lists.
    void onData(int channel, const CMediaFrame& frame, TransportInfo* info) {
        std::lock_guard<std::mutex> g(mutex);
        if (!frame.valid() || !frame.getBuffer()) {
            ++exceptions;
        } else {
            frames.emplace_back(frame.getBuffer(), frame.getBuffer() + frame.size());
            channels.push_back(channel);
            // Filled only when info is given, so these three lists match each other index by index
            // but can be shorter than frames. A null address is stored as a default one to keep
            // them equal in length.
            if (info) {
                infoKinds.push_back(info->kind);
                infoLengths.push_back(info->addressLength);
                senders.push_back(info->address ? *info->address : CSockAddrStorage());
            }
        }
        cv.notify_all();
    }
    // Binds the raw this pointer, so the collector has to outlive delivery: stop the transport
    // before the collector goes away.
    CTransport::DataProc proc() { return CTransport::DataProc(this, &Collector::onData); }
    // Waits until at least n frames are stored, counted since the last clear, and returns false on
    // timeout. Exceptions also wake it but do not satisfy the condition.
    bool waitFrames(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return frames.size();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Bytes> frames;
    std::vector<int> channels;
    std::vector<int> infoKinds, infoLengths;
    std::vector<CSockAddrStorage> senders;
    int exceptions = 0;
};

// Port 0 lets the system pick a free port, so tests do not collide on a fixed one. The real port
// is read back with GetLocalAddr.
CSockAddrStorage loopback0() { return CSockAddrStorage("127.0.0.1", 0); }

// Returns an opened datagram socket owned by the shared pointer. It uses EXPECT because a fatal
// gtest assertion needs a function returning void; a failed open is reported and the socket is
// still returned.
TSharedPtr<CSock> boundSocket() {
    auto* s = new CSockDgram;
    EXPECT_EQ(s->Open(loopback0()), 0);
    return TSharedPtr<CSock>(s);
}

// A sender that a test owns; sends block for room are never needed on loopback.
struct Peer {
    Peer() { EXPECT_EQ(sock.Open(loopback0()), 0); }
    // A failed ASSERT here leaves only this helper. The calling test records the failure and
    // carries on.
    void sendTo(const Bytes& b, const CSockAddrStorage& to) {
        ASSERT_EQ(sock.Send(b.data(), b.size(), &to), static_cast<int>(b.size()));
    }
    // Waits for one datagram (bounded).
    Bytes recvOne(int ms = 3000) {
        // The buffer is larger than any UDP payload, so nothing is cut short. With the default of
        // 3000 ms this polls 600 times, 5 ms apart; on timeout the result is empty, which then
        // fails the caller's comparison.
        Bytes buf(65536);
        for (int i = 0; i < ms / 5; ++i) {
            const int n = sock.Recv(buf.data(), buf.size());
            if (n > 0) return Bytes(buf.begin(), buf.begin() + n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Bytes();
    }
    CSockDgram sock;
};

// Gives each test one transport over a bound loopback socket, with frames going to collector.
// Receiving is not started here, because several tests must set options first.
struct UdpFixture : ::testing::Test {
    void SetUp() override {
        sock = boundSocket();
        local = sock->GetLocalAddr();
        transport = CTransport::create(1, sock, true);
        ASSERT_NE(transport, nullptr);
        udp = dynamic_cast<CTransportUdp*>(transport);
        ASSERT_NE(udp, nullptr);
        // An even channel number, which matters for re-sorting: odd channels get no window. The
        // callback is installed before any startReceive, so the first frame has somewhere to go.
        transport->setChannelId(2);
        transport->setDataCallback(collector.proc());
    }
    void TearDown() override {
        // SetUp may have failed before a transport existed. Receiving is stopped before close so
        // that no callback is running into the collector while the object goes away; after close
        // the pointer must not be used.
        if (transport) {
            transport->stopReceive();
            transport->close();  // the close notification deletes it
        }
        // Deletion happens some time after close, so wait up to 400 x 5 ms = 2 s. The count covers
        // all live transports, so an extra one that a test created and closed must be gone as
        // well.
        for (int i = 0; i < 400 && CTransport::liveCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(CTransport::liveCount(), 0);
    }
    void realTime(bool on) {
        unsigned char b = on ? 1 : 0;
        ASSERT_EQ(transport->setOption(transportOptRealTimeRecv, &b, 1), 0);
    }
    void flag(int name, bool on) {
        unsigned char b = on ? 1 : 0;
        ASSERT_EQ(transport->setOption(name, &b, 1), 0);
    }
    // The value is passed as a host-order integer, whereas rtpPacket writes the SSRC in big-endian
    // order.
    void ssrc(uint32_t v) { ASSERT_EQ(transport->setOption(transportOptSsrc, &v, 4), 0); }
    // Sends the packets, then a marker datagram, and waits for the marker: the
    // frames before it are all that will come of the packets.
    std::vector<Bytes> roundTrip(Peer& peer, const std::vector<Bytes>& packets) {
        // Packets and marker leave from the same socket, so on loopback the marker arrives behind
        // them.
        for (const Bytes& b : packets) peer.sendTo(b, local);
        // Not RTP version 2 (it bypasses re-sorting and sender recording), with the SSRC the filter wants.
        Bytes marker = rtpPacket(0xFFFF, markerSsrc, 3);
        // Version 0 instead of 2. The SSRC stays in place at bytes 8..11.
        marker[0] = 0x00;
        peer.sendTo(marker, local);
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> g(collector.mutex);
                // The marker is recognised by its full content as the last stored frame. The loop
                // gives it about 5 s (1000 x 5 ms).
                if (!collector.frames.empty() && collector.frames.back() == marker) {
                    // Returns the frames without the marker and clears the list, so the next round
                    // trip starts empty. Only frames is cleared: channels and the sender lists
                    // keep growing across calls.
                    std::vector<Bytes> got(collector.frames.begin(), collector.frames.end() - 1);
                    collector.frames.clear();
                    return got;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // On this path the collected frames stay in the list, so a later round trip in the same
        // test would return them too.
        ADD_FAILURE() << "marker never came";
        return {};
    }

    // A test that turns on the SSRC filter must set this to the expected SSRC, otherwise the
    // filter drops the marker and roundTrip times out.
    uint32_t markerSsrc = 0x4D41524B;
    TSharedPtr<CSock> sock;
    CSockAddrStorage local;
    CTransport* transport = nullptr;
    CTransportUdp* udp = nullptr;
    Collector collector;
};

} // namespace

// Works without the fixture, so it repeats the bounded wait for the deletion that follows close.
TEST(TransportUdpFactory, CreatesOverADescriptorOrASharedSocket) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    CTransport* t = CTransport::create(1, fd, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getSock()->GetType(), CSock::TypeDgram);
    EXPECT_EQ(t->setStreamSeparator(nullptr, true), -1);
    EXPECT_EQ(t->send("x", 1), -1) << "the two-argument form is not a datagram send";
    t->close();
    for (int i = 0; i < 400 && CTransport::liveCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(CTransport::liveCount(), 0);
}

TEST_F(UdpFixture, WholeDatagramsInBothReceiveModes) {
    for (bool rt : {true, false}) {
        SCOPED_TRACE(rt ? "real-time" : "timed");
        // The mode is chosen while receiving is stopped. The second pass restarts the same
        // transport, which also shows that it can be started again after a stop.
        realTime(rt);
        transport->startReceive();
        Peer peer;
        std::vector<Bytes> sent;
        // Payloads run from 1 to 1 + 49 x 37 = 1814 bytes, so datagrams are 13 to 1826 bytes. All
        // fit the initial 4096-byte buffer, which keeps growth out of this test.
        for (int i = 0; i < 50; ++i) sent.push_back(rtpPacket(static_cast<uint16_t>(i), 0x11, 1 + i * 37));
        EXPECT_EQ(roundTrip(peer, sent), sent);
        transport->stopReceive();
    }
    EXPECT_EQ(collector.exceptions, 0);
}

TEST_F(UdpFixture, BufferGrowsAndALargerDatagramIsNeverDeliveredCut) {
    transport->startReceive();
    Peer peer;
    EXPECT_EQ(udp->recvSize(), 4096);
    // Exactly the size of the buffer: it must arrive whole and still cause growth. The fill byte
    // 0x5A has version bits 01, so this is not taken for RTP.
    const Bytes exact(4096, 0x5A);
    EXPECT_EQ(roundTrip(peer, {exact}), std::vector<Bytes>{exact});
    EXPECT_EQ(udp->recvSize(), 8192) << "a datagram that fills the buffer grows it";
    corvalent_test::LogCapture logs;
    // Larger than the 8192 bytes available now, so this first copy is lost. The loss has to be
    // logged once and the buffer must grow to at least 20000, which lets an identical second copy
    // through.
    const Bytes big(20000, 0x33);
    EXPECT_TRUE(roundTrip(peer, {big}).empty()) << "cut short would be a corrupt frame";
    EXPECT_EQ(logs.countContaining("dropped"), 1u);
    EXPECT_GE(udp->recvSize(), 20000);
    EXPECT_EQ(roundTrip(peer, {big}), std::vector<Bytes>{big}) << "the next one fits";
    EXPECT_EQ(collector.exceptions, 0);
}

TEST_F(UdpFixture, SsrcFilterTable) {
    struct Case {
        bool filter;
        uint32_t expected;
        Bytes datagram;
        bool delivered;
    };
    // One byte less than an RTP header, although the first byte says version 2. It is dropped
    // while filtering and delivered when the filter is off.
    Bytes eleven(11, 0x80);
    Bytes foreignShort = {0x80, 0x60, 0, 1};
    const Case cases[] = {
        {true, 0x1234, rtpPacket(1, 0x1234, 0), true},
        {true, 0x1234, rtpPacket(2, 0x1235, 0), false},
        {true, 0x1234, eleven, false},  // short: no SSRC to match while filtering
        {true, 0x1234, foreignShort, false},
        {true, 0, rtpPacket(3, 0x9999), true},  // nothing expected: nothing filtered
        {false, 0x1234, rtpPacket(4, 0x9999), true},
        {false, 0x1234, eleven, true},
    };
    transport->startReceive();
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter=" << c.filter << " expected=" << c.expected
                                        << " size=" << c.datagram.size());
        // Filter and SSRC are changed while the transport is receiving. That is fine between
        // cases, because the marker of the previous round trip proves that its datagram has
        // already been handled.
        flag(transportOptSsrcFilter, c.filter);
        ssrc(c.expected);
        // Keeps the marker passing the filter. With an expected value of 0 the marker carries SSRC
        // 0 too, and nothing is filtered.
        markerSsrc = c.expected;
        const std::vector<Bytes> got = roundTrip(peer, {c.datagram});
        EXPECT_EQ(got.size(), c.delivered ? 1u : 0u);
        // The size check above does not stop the test, so an empty result must be guarded before
        // got[0] is read.
        if (c.delivered && !got.empty()) {
            EXPECT_EQ(got[0], c.datagram);
        }
    }
}

// Each step sends one datagram, then lets the transport send without a destination and looks at
// which peer hears it. That reveals the recorded address without reading the transport's state.
TEST_F(UdpFixture, SenderRecordingAnswersOnlyTheExpectedSender) {
    flag(transportOptRecordRemote, true);
    transport->startReceive();
    Peer good, other;
    struct Step {
        Peer* from;
        uint32_t expected;  // option value before the datagram
        Bytes datagram;
        Peer* answered;     // who gets the following send without a destination
    };
    // The order matters, since each step starts from the address recorded by the steps before it.
    // In the fifth, good sends 0xAAAA while 0xBBBB is expected, so the answer still goes to other;
    // in the sixth it sends 0xBBBB and wins the answers back.
    const Step steps[] = {
        {&good, 0, rtpPacket(1, 0xAAAA), &good},            // learning: the first RTP sender
        {&other, 0, rtpPacket(2, 0xBBBB), &good},           // another SSRC does not redirect
        {&other, 0, Bytes(8, 0x80), &good},                 // nor a short datagram
        {&other, 0xBBBB, rtpPacket(3, 0xBBBB), &other},     // the expected SSRC does
        {&good, 0xBBBB, rtpPacket(4, 0xAAAA), &other},      // and then only it
        {&good, 0xBBBB, rtpPacket(5, 0xBBBB), &good},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        ssrc(s.expected);
        const std::vector<Bytes> got = roundTrip(*s.from, {s.datagram});
        ASSERT_EQ(got.size(), 1u) << "recording does not filter";
        // An RTCP packet (type 200) whose last byte is the step index, so an answer left over from
        // an earlier step cannot pass for this one.
        const Bytes answer = {0x80, 0xC8, 0, 1, 1, 2, 3, static_cast<unsigned char>(i)};
        ASSERT_EQ(transport->send(answer.data(), static_cast<int>(answer.size()), 0, 0), 8);
        EXPECT_EQ(s.answered->recvOne(), answer);
        // Checked after the right peer has its answer, so a single Recv without waiting is enough:
        // a result of 0 or less means nothing was delivered here.
        Peer* silent = s.answered == &good ? &other : &good;
        Bytes stray(64);
        EXPECT_LE(silent->sock.Recv(stray.data(), stray.size()), 0);
    }
    // The transport is still receiving, so the lists are read under the lock. They have not been
    // cleared between steps, and the first sender entry comes from step 0, which good sent.
    std::lock_guard<std::mutex> g(collector.mutex);
    ASSERT_FALSE(collector.infoKinds.empty());
    for (size_t i = 0; i < collector.infoKinds.size(); ++i) {
        EXPECT_EQ(collector.infoKinds[i], 1);
        EXPECT_EQ(collector.infoLengths[i], 32);
    }
    EXPECT_EQ(collector.senders.front(), good.sock.GetLocalAddr()) << "each frame names its own sender";
}

TEST_F(UdpFixture, ResortThroughTheTransport) {
    ResortRtpParam param;
    param.disorder_window.type = 0;
    param.disorder_window.value = 16;
    corvalent_test::LogCapture logs;
    // A length that does not match the parameter struct is refused before the channel or window
    // type plays any part.
    ASSERT_EQ(transport->setOption(transportOptResortRtp, &param, 87), -1);
    transport->setChannelId(3);
    ASSERT_EQ(transport->setOption(transportOptResortRtp, &param, sizeof(param)), 0);
    EXPECT_EQ(logs.countContaining("IRtpResort is create"), 0u) << "no window on an RTCP (odd) channel";
    transport->setChannelId(2);
    param.disorder_window.type = 1;
    ASSERT_EQ(transport->setOption(transportOptResortRtp, &param, sizeof(param)), 0);
    EXPECT_EQ(logs.countContaining("IRtpResort is create"), 0u) << "only type 0 windows";
    param.disorder_window.type = 0;
    // The component is initialised before the one call that is expected to build a window. The two
    // accepted calls above must leave the transport without one.
    initCorvalentRtpResortComponent();
    ASSERT_EQ(transport->setOption(transportOptResortRtp, &param, sizeof(param)), 0);
    EXPECT_EQ(logs.countContaining("IRtpResort is create"), 1u);

    transport->startReceive();
    Peer peer;
    std::vector<Bytes> sent;
    // Sequence numbers start at 65500 and wrap: packet 36 is 65536, sent as 0, and the last is 83.
    // Ordering by plain comparison of the 16-bit values would fail here.
    for (int i = 0; i < 120; ++i) sent.push_back(rtpPacket(static_cast<uint16_t>(65500 + i), 0x77));
    std::vector<Bytes> shuffled = sent;
    // Swaps the first and fourth packet of each group of four, so 0 1 2 3 becomes 3 1 2 0. No
    // packet moves more than three places, well inside the window of 16.
    for (size_t i = 0; i + 3 < shuffled.size(); i += 4) std::swap(shuffled[i], shuffled[i + 3]);
    // Short and non-version-2 datagrams bypass the window untouched.
    const Bytes shortOne(5, 0x80), v1 = [] {
        Bytes b = rtpPacket(1, 0x77);
        b[0] = 0x40;
        return b;
    }();
    shuffled.insert(shuffled.begin() + 50, shortOne);
    shuffled.insert(shuffled.begin() + 60, v1);
    std::vector<Bytes> got;
    // The 122 datagrams go out in batches of 20, the last holding 2. The marker bypasses the
    // window, so a round trip can end while packets are still held; those come out with a later
    // batch and are gathered in got.
    for (size_t i = 0; i < shuffled.size(); i += 20) {
        const std::vector<Bytes> part(shuffled.begin() + i, shuffled.begin() + std::min(shuffled.size(), i + 20));
        for (Bytes& b : roundTrip(peer, part)) got.push_back(b);
    }
    std::vector<Bytes> rtp;
    int bypass = 0;
    for (const Bytes& b : got) {
        if (b == shortOne || b == v1) {
            ++bypass;
        } else {
            rtp.push_back(b);
        }
    }
    EXPECT_EQ(bypass, 2);
    // The window holds the last few until more arrive; what came out is in order.
    ASSERT_GE(rtp.size(), sent.size() - 16);
    // Only the tail may still be held, so the output must be a prefix of sent, at least 104 of 120
    // packets. A lost or repeated packet would shift all that follow and fail here.
    for (size_t i = 0; i < rtp.size(); ++i) EXPECT_EQ(rtp[i], sent[i]) << i;
}

TEST_F(UdpFixture, SendsAndFailuresAreReported) {
    corvalent_test::LogCapture logs;
    Peer peer;
    CSockAddrStorage to = peer.sock.GetLocalAddr();
    const Bytes b = rtpPacket(9, 1);
    EXPECT_EQ(transport->send(nullptr, 3, &to), -1);
    EXPECT_EQ(transport->send(b.data(), static_cast<int>(b.size()), &to), static_cast<int>(b.size()));
    EXPECT_EQ(peer.recvOne(), b);
    // Must run before the remote address option is set below; afterwards the same call would have
    // a destination.
    EXPECT_EQ(transport->send(b.data(), static_cast<int>(b.size()), nullptr), -1) << "no remote address yet";
    // Too large for one datagram: a failure, not 0.
    Bytes huge(70000, 1);
    // 70000 bytes exceed the 65507-byte limit of a UDP payload over IPv4, so the system refuses
    // the send.
    EXPECT_EQ(transport->send(huge.data(), static_cast<int>(huge.size()), &to), -1);
    EXPECT_GE(logs.countContaining("send errno:"), 1u);
    TransportRemoteAddr remote;
    remote.address = to;
    // Sets a default destination without connecting the socket. The following send gives no
    // address and still reaches the peer unchanged.
    remote.connect = false;
    ASSERT_EQ(transport->setOption(transportOptRemoteAddr, &remote, sizeof(remote)), 0);
    EXPECT_EQ(transport->send(b.data(), static_cast<int>(b.size()), 7, 'I'), static_cast<int>(b.size()));
    EXPECT_EQ(peer.recvOne(), b);
    EXPECT_EQ(transport->setOption(transportOptRemoteAddr, &remote, 31), -1);
}

// A connected socket whose peer is not listening gets ECONNREFUSED for its
// sends; the stream goes on and receives once the peer is there.
TEST_F(UdpFixture, RefusedPortDoesNotEndTheStream) {
    realTime(true);
    // Opening and closing a socket yields an address whose port was just free. The same address is
    // bound again further down.
    CSockAddrStorage gone;
    {
        Peer temp;
        gone = temp.sock.GetLocalAddr();
    }  // closed: its port answers with ICMP port unreachable
    TransportRemoteAddr remote;
    remote.address = gone;
    // The socket has to be connected: the system reports a refused port to a connected UDP socket,
    // but normally not to an unconnected one.
    remote.connect = true;
    ASSERT_EQ(transport->setOption(transportOptRemoteAddr, &remote, sizeof(remote)), 0);  // set-up, then start
    transport->startReceive();
    const Bytes b = rtpPacket(1, 1);
    for (int i = 0; i < 5; ++i) {
        // The result is left unchecked because the refusal arrives after the send, and is reported
        // by a later call on the socket. Single sends may therefore succeed or fail; the pause
        // gives the ICMP answer time to return.
        transport->send(b.data(), static_cast<int>(b.size()), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(transport->isException());
    // A peer bound to that very port now: it is heard (connected: only it).
    Peer back;
    // Peer opened itself on a port of its own, so it is closed and reopened on the address the
    // transport is connected to. Datagrams from another port would not reach the connected socket.
    CSockDgram& s = back.sock;
    s.Close();
    ASSERT_EQ(s.Open(gone), 0);
    s.SetRemote(local);
    const Bytes hello = rtpPacket(2, 1);
    ASSERT_EQ(s.Send(hello.data(), hello.size()), static_cast<int>(hello.size()));
    ASSERT_TRUE(collector.waitFrames(1));
    EXPECT_EQ(collector.frames[0], hello);
    EXPECT_EQ(collector.exceptions, 0);
    // Sends on the same socket work again, so the earlier refusals left no lasting error.
    EXPECT_EQ(transport->send(b.data(), static_cast<int>(b.size()), nullptr), static_cast<int>(b.size()));
    EXPECT_EQ(back.recvOne(), b);
}

TEST_F(UdpFixture, OptionsTable) {
    corvalent_test::LogCapture logs;
    int v = 0;
    EXPECT_EQ(transport->setOption(transportOptSsrc, nullptr, 4), -1);
    EXPECT_EQ(transport->getOption(transportOptRecvBuffer, nullptr, 4), -1);
    EXPECT_EQ(transport->getOption(transportOptRecvBuffer, &v, 3), -1);
    // A recognisable value, to prove that an unknown option returns 0 without writing to the
    // output.
    v = 77;
    EXPECT_EQ(transport->getOption(42, &v, 4), 0);
    EXPECT_EQ(v, 77) << "an unknown name leaves the value";
    // Linux doubles a socket buffer size when it is set and reports the doubled figure. The option
    // must give back the 65536 that was asked for.
    int want = 65536;
    ASSERT_EQ(transport->setOption(transportOptRecvBuffer, &want, 4), 0);
    ASSERT_EQ(transport->getOption(transportOptRecvBuffer, &v, 4), 0);
    EXPECT_EQ(v, 65536) << "the size as set";
    ASSERT_EQ(transport->setOption(transportOptSndBuffer, &want, 4), 0);
    ASSERT_EQ(transport->getOption(transportOptSndBuffer, &v, 4), 0);
    EXPECT_EQ(v, 65536);
    EXPECT_EQ(transport->setOption(transportOptRecvBuffer, &want, 2), -1) << "a value shorter than its type";
    int tos = 0x10;
    EXPECT_EQ(transport->setOption(transportOptTOS, &tos, 4), 0);
    EXPECT_EQ(transport->setOption(transportOptTOS, &tos, 2), -1);
    unsigned char ttl = 4;
    EXPECT_EQ(transport->setOption(transportOptMulticastTTL, &ttl, 1), 0);
    // The length of 10 is nine characters plus the terminating zero. The bad text in the next call
    // has the same length, so it is refused for its content.
    EXPECT_EQ(transport->setOption(transportOptMulticastIF, const_cast<char*>("127.0.0.1"), 10), 0);
    EXPECT_EQ(transport->setOption(transportOptMulticastIF, const_cast<char*>("not an ip"), 10), -1);
    EXPECT_EQ(transport->setOption(transportOptDynMemSize, &v, 4), -1) << "not a UDP option";
    // Options that need a datagram socket refuse another kind.
    TSharedPtr<CSock> stream(new Norvi::Quorvane::CSockStream);
    // Creation over a stream socket succeeds; the refusal comes from the single calls. This
    // transport is closed without a wait here, because TearDown waits until all are gone.
    CTransport* t = CTransport::create(1, stream, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->setOption(transportOptMulticastTTL, &ttl, 1), -1);
    EXPECT_EQ(t->send("abc", 3, static_cast<CSockAddrStorage*>(nullptr)), -1);
    EXPECT_GE(logs.countContaining("invalid socktype: 1"), 1u);
    t->close();
}

// Start and stop from channel threads while datagrams flow: no frame after
// stop returns, no race (this test runs under TSan too).
TEST_F(UdpFixture, StartStopWhileReceiving) {
    // Read by the sender thread and cleared by this one, hence atomic.
    std::atomic<bool> run{true};
    std::thread sender([&] {
        Peer peer;
        uint16_t seq = 0;
        while (run) {
            const Bytes b = rtpPacket(seq++, 5);
            // The result is ignored: the test only needs a steady flow, about one datagram per 200
            // microseconds or slower, and single losses do not matter.
            peer.sock.Send(b.data(), b.size(), &local);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 20; ++round) {
        realTime(round % 2 == 0);
        transport->startReceive();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        transport->stopReceive();
        // Taken right after stopReceive returns. Datagrams keep arriving at the socket for the
        // next 15 ms, so a receive still in progress would raise the count.
        const size_t after = collector.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        EXPECT_EQ(collector.count(), after) << "no frame after stopReceive returned";
    }
    // Must come before join, or the sender loop would not end and join would block.
    run = false;
    sender.join();
    // Without this the test would also pass if nothing had been received at all.
    EXPECT_GT(collector.count(), 0u);
    EXPECT_EQ(collector.exceptions, 0);
}

TEST(TransportUdpWire, DatagramSsrc) {
    uint32_t s = 0;
    Bytes rtp = rtpPacket(1, 0xDEADBEEF);
    EXPECT_TRUE(CTransportUdp::datagramSsrc(rtp.data(), static_cast<unsigned>(rtp.size()), s));
    EXPECT_EQ(s, 0xDEADBEEFu);
    // The second byte, 200, marks an RTCP sender report, so the SSRC is read from bytes 4..7. An
    // RTP packet, such as the one above with payload type 96, has it in bytes 8..11.
    Bytes sr = {0x80, 200, 0, 6, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
    EXPECT_TRUE(CTransportUdp::datagramSsrc(sr.data(), 12, s));
    EXPECT_EQ(s, 0x01020304u) << "RTCP names its sender at bytes 4..7";
    EXPECT_FALSE(CTransportUdp::datagramSsrc(rtp.data(), 11, s));
    // Version 1: the length is sufficient now, so only the version can cause the refusal.
    rtp[0] = 0x40;
    EXPECT_FALSE(CTransportUdp::datagramSsrc(rtp.data(), 12, s));
}

// Multicast on loopback: a sender transport with the interface and TTL
// options, receivers that joined the group, and a source-specific member for
// another source that hears nothing. Skipped where the host refuses a group
// on lo.
TEST(TransportUdpMulticast, SendAndReceiveOnAGroup) {
    const char* group = "239.255.77.19";
    // Opens a socket on the group and port, and returns false if that or the join fails. The
    // socket is handed to out before it is opened, so it is released on the failing paths too.
    auto member = [&](unsigned short port, const char* source, TSharedPtr<CSock>& out) {
        auto* s = new CSockDgram;
        out = TSharedPtr<CSock>(s);
        if (s->Open(CSockAddrStorage(group, port), true) != 0) return false;
        if (!source) return s->JoinGroup(group, "127.0.0.1") == 0;
        return true;  // the transport's filter option joins for the source
    };
    TSharedPtr<CSock> any;
    // Port 0 lets the system choose; the two source-specific members then open the same port, so
    // that one send can address all three.
    if (!member(0, nullptr, any)) GTEST_SKIP() << "no multicast group on lo here: " << std::strerror(errno);
    const unsigned short port = any->GetLocalAddr().port();
    TSharedPtr<CSock> fromUs, fromOther;
    ASSERT_TRUE(member(port, "127.0.0.1", fromUs));
    ASSERT_TRUE(member(port, "127.0.0.9", fromOther));

    Collector all, us, other;
    std::vector<CTransport*> receivers;
    // Sets up one receiver and remembers it for the clean-up at the end. The interface is set
    // before the source filter, because the filter option performs the join. Both source addresses
    // have nine characters, so 10 includes the terminator.
    auto start = [&](TSharedPtr<CSock>& s, Collector& c, const char* source) {
        CTransport* t = CTransport::create(1, s, true);
        t->setChannelId(0);
        t->setDataCallback(c.proc());
        if (source) {
            EXPECT_EQ(t->setOption(transportOptMulticastIF, const_cast<char*>("127.0.0.1"), 10), 0);
            EXPECT_EQ(t->setOption(transportOptMulticastFilter, const_cast<char*>(source), 10), 0);
        }
        unsigned char rt = 1;
        t->setOption(transportOptRealTimeRecv, &rt, 1);
        t->startReceive();
        receivers.push_back(t);
    };
    start(any, all, nullptr);
    start(fromUs, us, "127.0.0.1");
    start(fromOther, other, "127.0.0.9");

    TSharedPtr<CSock> out = boundSocket();
    CTransport* sender = CTransport::create(1, out, true);
    ASSERT_EQ(sender->setOption(transportOptMulticastIF, const_cast<char*>("127.0.0.1"), 10), 0);
    unsigned char ttl = 1;
    ASSERT_EQ(sender->setOption(transportOptMulticastTTL, &ttl, 1), 0);
    TransportRemoteAddr remote;
    remote.address = CSockAddrStorage(group, port);
    ASSERT_EQ(sender->setOption(transportOptRemoteAddr, &remote, sizeof(remote)), 0);
    std::vector<Bytes> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(rtpPacket(static_cast<uint16_t>(i), 0x600D));
        ASSERT_EQ(sender->send(sent.back().data(), static_cast<int>(sent.back().size()), 0, 0),
                  static_cast<int>(sent.back().size()));
    }
    // Both waits come before the comparisons. Once the two matching members hold all 40 datagrams,
    // an empty third collector shows filtering and not merely a late arrival.
    EXPECT_TRUE(all.waitFrames(sent.size()));
    EXPECT_TRUE(us.waitFrames(sent.size()));
    EXPECT_EQ(all.frames, sent);
    EXPECT_EQ(us.frames, sent);
    EXPECT_EQ(other.count(), 0u) << "a member for another source hears nothing";
    sender->close();
    for (CTransport* t : receivers) {
        t->stopReceive();
        t->close();
    }
    // Waits for the four transports to be deleted, so they do not disturb the live count of a test
    // that runs afterwards.
    for (int i = 0; i < 400 && CTransport::liveCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The receive-policy option builds the real component over the UDP socket and
// the frame step drives it; without a window it stays in measuring.
TEST_F(UdpFixture, RecvPolicyOptionDrivesTheComponent) {
    // The component has to be initialised before the option asks for one to be built.
    initCorvalentRecvPolicyComponent();
    corvalent_test::LogCapture logs;
    TransportRecvPolicyParam param;
    param.enable = true;
    param.keyTransInterval = 2.5f;
    ASSERT_EQ(transport->setOption(transportOptRecvPolicy, &param, 55), -1);
    ASSERT_EQ(transport->setOption(transportOptRecvPolicy, &param, sizeof(param)), 0);
    EXPECT_EQ(logs.countContaining("create CRecvPolicy"), 1u);
    EXPECT_GE(logs.countContaining("startUpdateBuf, sysbuf:"), 1u);
    // A hand-made 16-byte key frame, so the frame step can be driven directly before receiving
    // starts and with a known type and timestamp.
    CMediaFrame key(16, CMediaFrame::packetMemory);
    key.resize(16);
    key.setType('I');
    key.setPts(1000);
    // Starts as true, so the false expected below can only have been written by the call.
    bool done = true;
    transport->UpDateRecvbuf(key, done);
    EXPECT_FALSE(done) << "measuring";
    // With the policy in place, ordinary datagrams must still come through.
    transport->startReceive();
    Peer peer;
    EXPECT_EQ(roundTrip(peer, {rtpPacket(1, 3)}).size(), 1u);
}
