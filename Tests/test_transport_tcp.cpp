// The TCP transport on real loopback sockets: the factory and the base
// defaults, the receive pass against the RTSP separator alone on a recorded
// connection sent in random chunks, exception reports with their reason codes
// (end of stream, reset, send failure, 30-second stall on an injected clock,
// unknown socket kind), the ordered writer against a small send buffer and a
// slow reader, the close notification after a pass in flight, SSRC channel
// remapping and separator hand-over.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/RtspSeparator.h"
#include "Corvalent/Util/PrintLog.h"
#include "Quorvane/Sock.h"
#include "Transport/TransportTcp.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/Latch.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/SeparatorDriver.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;
using corvalent_test::Latch;
using corvalent_test::LoopbackPair;

namespace {

using corvalent_test::eventually;

// In an exception report the channel field carries the code instead: the reason in the upper 16
// bits and the system error number in the lower 16, which is 0 if there was none.
struct Delivered {
    int channel;
    std::string bytes;  // empty for an exception report
    bool exception;
};

// The data callback's end: every frame and report, in order.
class Collector {
public:
    // The hook runs before the lock is taken, so it may block or call back into the transport
    // while the test thread still reads the counts. A frame is counted only after its hook has
    // returned, so a test that waits for frames() knows that the hook is done with them.
    void onData(int channel, const CMediaFrame& frame, TransportInfo*) {
        if (onFrame) onFrame(channel, frame);
        std::lock_guard<std::mutex> g(m_mutex);
        // An invalid frame is the transport's way of reporting an exception; no bytes are read
        // from it.
        if (!frame.valid()) {
            m_got.push_back({channel, std::string(), true});
        } else {
            m_got.push_back({channel, corvalent_test::bytesOf(frame), false});
        }
    }
    // The callback is bound to this object's address, so the collector must outlive the transport.
    // The fixture makes sure of it by waiting for the deletion in end().
    CTransport::DataProc proc() { return CTransport::DataProc(this, &Collector::onData); }
    std::vector<Delivered> got() {
        // The list is copied under the lock, because the receiving thread may append to it while
        // the caller looks through its own copy.
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    size_t frames() {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (auto& d : m_got) n += d.exception ? 0 : 1;
        return n;
    }
    // The code of the first exception report, or 0 while none came.
    int exceptionCode(bool* seen = nullptr) {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& d : m_got) {
            if (d.exception) {
                // A code could be 0 as well, so the flag is what tells a report from none at all;
                // sawException below relies on it.
                if (seen) *seen = true;
                return d.channel;
            }
        }
        if (seen) *seen = false;
        return 0;
    }
    size_t exceptions() {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (auto& d : m_got) n += d.exception ? 1 : 0;
        return n;
    }
    // Read on the receiving thread without the lock, so it has to be assigned before startReceive
    // and left alone while receiving runs.
    std::function<void(int, const CMediaFrame&)> onFrame;

private:
    std::mutex m_mutex;
    std::vector<Delivered> m_got;
};

bool sawException(Collector& c) {
    bool seen = false;
    c.exceptionCode(&seen);
    return seen;
}

// A recorded RTSP connection with interleaved RTP/RTCP, as a byte string.
std::string interleaved(unsigned channel, size_t payload, uint8_t fill, uint32_t ssrc = 0x01020304) {
    std::string f;
    f += '$';
    f += static_cast<char>(channel);
    f += static_cast<char>((payload >> 8) & 0xFF);
    f += static_cast<char>(payload & 0xFF);
    for (size_t i = 0; i < payload; ++i) f += static_cast<char>(fill + i * 7);
    // From 12 payload bytes on, the start is made to look like an RTP header: 0x80 is version 2,
    // and the SSRC sits at payload offset 8, high byte first. The default puts 01 02 03 04 into
    // frame bytes 12 to 15. Shorter payloads keep the plain fill.
    if (payload >= 12) {
        f[4] = static_cast<char>(0x80);
        for (int i = 0; i < 4; ++i) f[4 + 8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return f;
}

// The mix gives 406 messages: four requests and replies before and between the media, 402 '$'
// frames and no leftovers. Sizes jump around from 12 bytes up, and 65535 is the largest length
// that the two-byte field can hold, so buffers have to grow and be reused.
std::string recordedConnection() {
    std::string s;
    s += "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    s += "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nhello";
    for (int i = 0; i < 300; ++i) s += interleaved(static_cast<unsigned>(i % 4), 12 + (i * 37) % 1500, uint8_t(i));
    s += "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    s += interleaved(0, 40000, 0x21);
    s += interleaved(0, 65535, 0x22);
    for (int i = 0; i < 100; ++i) s += interleaved(1, 1400, uint8_t(i));
    s += "TEARDOWN rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\n\r\n";
    return s;
}

// What the separator alone makes of the bytes.
std::vector<Delivered> separatorAlone(const std::string& bytes, IStreamSeparator::DynMemPolicy policy) {
    // The same separator gets the bytes in one piece, with no socket or transport involved. Its
    // frames are the reference, so the transport test checks that chunking changes nothing and
    // doesn't restate the separator's rules.
    std::unique_ptr<CRtspSeparator> sep(new CRtspSeparator);
    sep->setDynMem(policy);
    corvalent_test::SeparatorDriver<CRtspSeparator> d(std::move(sep));
    d.feed(bytes, 0, bytes.size());
    d.drain();
    std::vector<Delivered> out;
    for (auto& g : d.got()) out.push_back({g.channel, corvalent_test::bytesOf(g.frame), false});
    return out;
}

// A transport over the server end of a loopback pair, framing with an RTSP separator.
struct TcpFixture : ::testing::Test {
    void SetUp() override {
        pair = corvalent_test::makeLoopbackPair(sndbuf);
        ASSERT_GE(pair.client, 0);
        // Counted before the transport exists, so live + 1 means it is alive and live means it has
        // been deleted.
        live = CTransport::liveCount();
        transport = CTransport::create(0, pair.server, true);
        ASSERT_NE(transport, nullptr);
        // The transport was told to own this descriptor; without the -1, closePair would close it
        // again, possibly after its number had been reused.
        pair.server = -1;
        transport->setDataCallback(collector.proc());
        ASSERT_EQ(transport->setStreamSeparator(new CRtspSeparator, true), 0);
    }
    void TearDown() override {
        // The transport ends before the client socket is closed, so closing the pair can't cause
        // another report.
        end();
        closePair(pair);
    }
    void realTime(bool on) {
        unsigned char v = on ? 1 : 0;
        ASSERT_EQ(transport->setOption(transportOptRealTimeRecv, &v, 1), 0);
    }
    // stopReceive then close; the close notification deletes the transport.
    void end() {
        if (!transport) return;
        // Receiving stops before the close, and the deletion happens later on another thread. The
        // pointer is cleared at once, so a test may call end() itself and TearDown then does
        // nothing. Waiting for the count guarantees that no callback touches the collector or the
        // test's locals afterwards.
        transport->stopReceive();
        transport->close();
        transport = nullptr;
        EXPECT_TRUE(eventually([&] { return CTransport::liveCount() == live; })) << "transport not deleted";
    }
    CTransportTcp* tcp() { return static_cast<CTransportTcp*>(transport); }

    // Read by SetUp, so a derived fixture has to set it in its constructor; in SetUp's body it
    // would come too late.
    int sndbuf = 0;
    LoopbackPair pair;
    CTransport* transport = nullptr;
    Collector collector;
    int live = 0;
};

} // namespace

// ------------------------------------------------------------ factory and base

TEST(TransportFactory, RefusesUnknownTypesAndEmptySockets) {
    corvalent_test::LogCapture logs;
    EXPECT_EQ(CTransport::create(2, 5, true), nullptr);
    EXPECT_EQ(logs.countContaining(" create failed, unsupport sockType[2]."), 1u);
    // This form of create takes a shared socket, and an empty pointer must be refused with a log
    // line instead of being used.
    TSharedPtr<CSock> empty;
    EXPECT_EQ(CTransport::create(0, empty, true), nullptr);
    EXPECT_EQ(logs.countContaining(" create failed, sock is null."), 1u);
}

TEST_F(TcpFixture, BaseDefaultsAndOptionChecks) {
    corvalent_test::LogCapture logs;
    EXPECT_EQ(transport->setChannelId(3), -1);
    EXPECT_EQ(transport->send("x", 1, static_cast<Norvi::Quorvane::CSockAddrStorage*>(nullptr)), -1);
    EXPECT_FALSE(transport->isException());
    EXPECT_EQ(transport->getSock()->GetType(), CSock::TypeStream);
    IStreamSeparator::StatisticalInfo info;
    EXPECT_EQ(transport->getStatisticalInfo(info), -1) << "the separator's base body";

    int v = 0;
    EXPECT_EQ(transport->getOption(42, &v, 4), -1) << "unknown name is a failure";
    // The value is a four-byte integer and the length has to match exactly; 3 bytes and a null
    // pointer are both refused.
    EXPECT_EQ(transport->getOption(transportOptRecvBuffer, &v, 3), -1);
    EXPECT_EQ(transport->getOption(transportOptRecvBuffer, nullptr, 4), -1);
    EXPECT_EQ(transport->setOption(transportOptSsrc, &v, 4), -1);
    EXPECT_EQ(logs.countContaining("unknow optName:6"), 1u);
    EXPECT_EQ(transport->setOption(transportOptLowSpeedRecv, nullptr, 4), -1);

    TransportRecvPolicyParam policy;
    // The record is accepted with a length of 56 and nothing else. The size is checked first, so
    // 55 fails even though the policy in it is disabled.
    EXPECT_EQ(transport->setOption(transportOptRecvPolicy, &policy, 55), -1);
    EXPECT_EQ(logs.countContaining("transportOptRecvPolicy args invalid len:55"), 1u);
    EXPECT_EQ(transport->setOption(transportOptRecvPolicy, &policy, 56), 0) << "disabled: nothing made";
    policy.enable = true;
    EXPECT_EQ(transport->setOption(transportOptRecvPolicy, &policy, 56), -1) << "no component registered";
    EXPECT_EQ(logs.countContaining("createComponentObject IRecvPolicy failed"), 1u);
    // The order matters: in real-time mode the enabled policy is accepted without being created,
    // so the failure for the unregistered component has to be provoked before the switch.
    realTime(true);
    EXPECT_EQ(transport->setOption(transportOptRecvPolicy, &policy, 56), 0) << "real-time: no policy";

    int tos = 0x10;
    EXPECT_EQ(transport->setOption(transportOptTOS, &tos, 4), 0);
    EXPECT_EQ(transport->setOption(transportOptTOS, &tos, 2), -1);
    // Only the value is wrong here, not the size: 2 is refused and 1 accepted, the two policies
    // being 0 and 1 in the receive tests below.
    int dyn = 2;
    EXPECT_EQ(transport->setOption(transportRtpPacketOptimizing, &dyn, 4), -1);
    dyn = 1;
    EXPECT_EQ(transport->setOption(transportRtpPacketOptimizing, &dyn, 4), 0);
    // Two bytes are given first to show that this flag must be exactly one byte long; the same
    // array passes with length 1.
    unsigned char two[2] = {1, 1};
    EXPECT_EQ(transport->setOption(transportOptUlvoSendBinary, two, 2), -1);
    EXPECT_EQ(transport->setOption(transportOptUlvoSendBinary, two, 1), 0);
}

TEST_F(TcpFixture, ReceiveBufferSetToTheReportedSizeDoesNotGrow) {
    int size = 200000;
    ASSERT_EQ(transport->setOption(transportOptRecvBuffer, &size, 4), 0);
    int got = 0;
    ASSERT_EQ(transport->getOption(transportOptRecvBuffer, &got, 4), 0);
    EXPECT_EQ(got, 200000);
    // Linux doubles the receive buffer size that it is given and reports the doubled value. If the
    // option passed that number on, writing it back would go from 200000 to 400000 to 800000.
    // Three rounds must therefore return the same size.
    for (int i = 0; i < 3; ++i) {
        int again = got;
        ASSERT_EQ(transport->setOption(transportOptRecvBuffer, &again, 4), 0);
        int now = 0;
        ASSERT_EQ(transport->getOption(transportOptRecvBuffer, &now, 4), 0);
        EXPECT_EQ(now, got);
    }
}

TEST(TransportTcpFlags, FlagWordTable) {
    // The expected words are written as sums so that each part can be followed. 'I', 'J' and the
    // number 4 add 16, 'P', 'B' and 2 add 32, 'A' adds 48, and the unknown type 7 adds nothing.
    // Mode 1 lacks the 8 that mode 0 has. Kind 10 gets a plain 1 only in mode 2 with the binary
    // switch off.
    struct Case {
        int kind, mode, type;
        bool ulvoBinary;
        int want;
    } cases[] = {
        {1, 0, 'I', true, 1 | 8 | 16}, {1, 1, 'P', true, 1 | 32},        {1, 0, 'A', true, 1 | 8 | 48},
        {1, 2, 0, true, 2 | 8 | 64},   {3, 2, 'J', true, 2 | 8 | 16},    {1, 1, 'B', true, 1 | 32},
        {1, 1, 7, true, 1},            {10, 2, 'I', false, 1},           {10, 2, 'I', true, 0},
        {10, 0, 'I', false, 0},        {5, 0, 4, true, 1 | 8 | 16},      {5, 1, 2, true, 1 | 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CTransportTcp::sendFlagWord(c.kind, c.ulvoBinary, c.mode, c.type), c.want)
            << c.kind << " " << c.mode << " " << c.type;
    }
}

// ------------------------------------------------------------ receive pass

class TcpReceive : public TcpFixture, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(TcpReceive, RandomChunksGiveTheSeparatorsOwnFrames) {
    const bool rt = std::get<0>(GetParam());
    const auto policy = static_cast<IStreamSeparator::DynMemPolicy>(std::get<1>(GetParam()));
    realTime(rt);
    int p = policy;
    ASSERT_EQ(transport->setOption(transportRtpPacketOptimizing, &p, 4), 0);
    const std::string bytes = recordedConnection();
    // The reference uses the same memory policy as the transport, so the only difference left is
    // how the bytes arrive.
    const std::vector<Delivered> want = separatorAlone(bytes, policy);
    ASSERT_GT(want.size(), 400u);
    // Frames kept by the host stay whole while later passes reuse the
    // separator's slots, blocks and buffers.
    std::vector<CMediaFrame> kept;
    size_t seen = 0;
    // Every third frame is held on to, starting with index 0, so its memory must not be reused by
    // later passes. Neither the list nor the counter has a lock: both are touched on the receiving
    // side and read only after end().
    collector.onFrame = [&](int, const CMediaFrame& f) {
        if (seen++ % 3 == 0) kept.push_back(f);
    };
    transport->startReceive();
    // The seed is fixed for each mode, 7 to 10, so a failing sequence of chunks comes back on the
    // next run.
    std::mt19937 rng(rt * 2 + p + 7);
    size_t off = 0;
    while (off < bytes.size()) {
        // Chunks of 1 to 3000 bytes cut through heads, lengths, text lines and bodies, and often
        // hold several short frames. About one chunk in eight is followed by a pause, so that the
        // receiver also meets a stream that has run dry.
        const size_t k = std::min<size_t>(bytes.size() - off, 1 + rng() % 3000);
        ASSERT_TRUE(corvalent_test::writeAll(pair.client, bytes.substr(off, k)));
        off += k;
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(eventually([&] { return collector.frames() >= want.size(); })) << collector.frames();
    const std::vector<Delivered> got = collector.got();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_FALSE(got[i].exception) << i;
        ASSERT_EQ(got[i].channel, want[i].channel) << i;
        ASSERT_TRUE(got[i].bytes == want[i].bytes) << "frame " << i;
    }
    end();  // no callback runs any more
    // Rounding up gives the frames at indexes 0, 3, 6 and so on: 406 frames leave 136 kept. Entry
    // i is then compared with reference frame 3 * i.
    ASSERT_EQ(kept.size(), (want.size() + 2) / 3);
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_TRUE(corvalent_test::bytesOf(kept[i]) == want[3 * i].bytes) << "kept frame " << 3 * i;
}

// Real-time receiving off and on, each with memory policy 0 and 1, makes four runs.
INSTANTIATE_TEST_SUITE_P(Modes, TcpReceive,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1)));

TEST_F(TcpFixture, EndOfStreamIsReportedOnceWithReasonRead) {
    realTime(true);
    transport->startReceive();
    // One frame is received first, so the end of the stream meets a connection that is known to
    // work and has nothing half read.
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, interleaved(0, 100, 1)));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 1; }));
    ::close(pair.client);
    // Already closed by hand; without the -1, TearDown would close the number again.
    pair.client = -1;
    ASSERT_TRUE(eventually([&] { return sawException(collector); }));
    EXPECT_EQ(collector.exceptionCode(), CTransportTcp::kReasonRead << 16) << "orderly close: no system error";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(collector.exceptions(), 1u) << "reported once, no spinning";
    // The smart pointer keeps the separator because the call is expected to refuse it. Had the
    // transport taken it, it would be deleted twice.
    std::unique_ptr<CRtspSeparator> refused(new CRtspSeparator);
    EXPECT_EQ(transport->setStreamSeparator(refused.get(), true), -1) << "refused after an exception: not taken";
}

TEST_F(TcpFixture, ResetIsReportedWithItsErrno) {
    transport->startReceive();  // timed pulls
    // Linger on with a time of 0 makes close() send a reset instead of an orderly end, so the
    // other side's read fails with ECONNRESET rather than returning 0.
    linger lg{1, 0};
    setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(pair.client);
    pair.client = -1;
    ASSERT_TRUE(eventually([&] { return sawException(collector); }));
    EXPECT_EQ(collector.exceptionCode(), (CTransportTcp::kReasonRead << 16) | ECONNRESET);
}

TEST_F(TcpFixture, SeparatorFailureHasReasonFour) {
    realTime(true);
    transport->startReceive();
    // The head is complete but announces 99999999 body bytes. None of them is sent, so the
    // separator has to refuse the announced length itself rather than wait for data.
    std::string bad = "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n";
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, bad));
    ASSERT_TRUE(eventually([&] { return sawException(collector); }));
    // Only the upper half is compared, which leaves the system error part open.
    EXPECT_EQ(collector.exceptionCode() >> 16, CTransportTcp::kReasonSeparator);
}

TEST_F(TcpFixture, CallbackMayStopReceivingFromInsideAndLaterFramesGoNowhere) {
    realTime(true);
    std::atomic<int> calls{0};
    collector.onFrame = [&](int, const CMediaFrame&) {
        // Stops receiving from within the pass that is delivering. All ten frames, 24 bytes each,
        // go out in one write, so more of them can already be in the separator at that moment;
        // those must be dropped and not delivered.
        if (++calls == 2) transport->stopReceive();
    };
    corvalent_test::LogCapture logs;
    transport->startReceive();
    std::string many;
    for (int i = 0; i < 10; ++i) many += interleaved(0, 20, uint8_t(i));
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, many));
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.load(), 2);
    // The second frame still counts, because the collector records it after the hook returns.
    EXPECT_EQ(collector.frames(), 2u);
}

TEST_F(TcpFixture, SsrcMapGivesTheFrameItsChannel) {
    SsrcChannelInfo info;
    info.ssrc = 0x1234;
    info.channel = 2;
    ASSERT_EQ(transport->setOption(transportOptChannelInfo, &info, 16), 0);
    EXPECT_EQ(transport->setOption(transportOptChannelInfo, &info, 16), -1) << "channel 2 already mapped";
    EXPECT_EQ(transport->setOption(transportOptChannelInfo, &info, 15), -1) << "a wrong length is refused, not ignored";
    realTime(true);
    transport->startReceive();
    // Four cases in one stream: a mapped SSRC is reported on channel 2, an unmapped one stays on
    // 0, a mapped one in a 16-byte frame (4 + 12) stays on 0 because it is too short, and a text
    // message has channel -1.
    std::string s = interleaved(0, 100, 1, 0x1234) + interleaved(0, 100, 2, 0x9999) + interleaved(0, 12, 3, 0x1234) +
                    "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, s));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 4; }));
    auto got = collector.got();
    EXPECT_EQ(got[0].channel, 2);
    EXPECT_EQ(got[0].bytes[1], 0) << "the frame keeps its own channel byte";
    EXPECT_EQ(got[1].channel, 0);
    EXPECT_EQ(got[2].channel, 0) << "a frame of fewer than 17 bytes is left alone";
    EXPECT_EQ(got[3].channel, -1);
}

TEST_F(TcpFixture, SeparatorHandedOverMidStreamKeepsBufferedBytes) {
    realTime(true);
    transport->startReceive();
    const std::string a = interleaved(0, 500, 1), b = interleaved(1, 500, 2);
    // The first frame is whole, while only 100 of the second one's 504 bytes are sent. The old
    // separator can then hold a started frame when the new one is set.
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, a + b.substr(0, 100)));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 1; }));
    corvalent_test::LogCapture logs;
    // A new separator only waits until the next pass takes it over, so setting two in a row
    // replaces the first before it was ever used. That is why one replacement and one actual
    // switch are logged.
    ASSERT_EQ(transport->setStreamSeparator(new CRtspSeparator, true), 0);
    ASSERT_EQ(transport->setStreamSeparator(new CRtspSeparator, true), 0);  // replaces the pending one
    EXPECT_EQ(logs.countContaining("replace switchseparator cache"), 1u);
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, b.substr(100)));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 2; }));
    // The second frame is complete only if its first 100 bytes were passed on to the new
    // separator.
    EXPECT_EQ(collector.got()[1].bytes, b);
    EXPECT_EQ(logs.countContaining("do switchseparator"), 1u);
}

TEST_F(TcpFixture, LowSpeedPauseStillDeliversWithoutHoldingTheReactor) {
    int pause = 20;
    ASSERT_EQ(transport->setOption(transportOptLowSpeedRecv, &pause, 4), 0);
    realTime(true);
    transport->startReceive();
    std::string s;
    for (int i = 0; i < 50; ++i) s += interleaved(0, 200, uint8_t(i));
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, s));
    // A second connection on the same reactor is served meanwhile.
    LoopbackPair other = corvalent_test::makeLoopbackPair();
    Collector c2;
    CTransport* t2 = CTransport::create(0, other.server, true);
    other.server = -1;
    t2->setDataCallback(c2.proc());
    t2->setStreamSeparator(new CRtspSeparator, true);
    unsigned char on = 1;
    t2->setOption(transportOptRealTimeRecv, &on, 1);
    t2->startReceive();
    ASSERT_TRUE(corvalent_test::writeAll(other.client, interleaved(0, 10, 9)));
    // The second connection is waited for first, while the slowed one still has 50 frames to
    // deliver. A pause that blocked the shared thread would delay this frame.
    ASSERT_TRUE(eventually([&] { return c2.frames() == 1; }));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 50; }));
    // The fixture's live count was taken before either transport existed, so TearDown waits for
    // this one as well; it has to be closed here.
    t2->stopReceive();
    t2->close();
    closePair(other);
}

namespace {

// A socket of a kind no transport reads.
class OddSock : public CSock {
public:
    // Everything but the kind is inherited, so the socket attaches to a real descriptor and
    // becomes readable as usual; only the choice of how to read it fails.
    int GetType() const override { return 4; }
};

} // namespace

TEST(TransportTcpKinds, UnknownKindFailsThePassAndIsReported) {
    const int live = CTransport::liveCount();
    LoopbackPair p = corvalent_test::makeLoopbackPair();
    TSharedPtr<CSock> sock(new OddSock);
    ASSERT_EQ(sock->Attach(p.server), 0);
    p.server = -1;
    CTransport* t = CTransport::create(0, sock, true);
    ASSERT_NE(t, nullptr);
    Collector c;
    t->setDataCallback(c.proc());
    t->setStreamSeparator(new CRtspSeparator, true);
    unsigned char on = 1;
    t->setOption(transportOptRealTimeRecv, &on, 1);
    corvalent_test::LogCapture logs;
    t->startReceive();
    ASSERT_TRUE(corvalent_test::writeAll(p.client, "OPTIONS x RTSP/1.0\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return sawException(c); }));
    // No read was attempted, so the low half isn't an error from the socket: the transport itself
    // supplies EPROTONOSUPPORT.
    EXPECT_EQ(c.exceptionCode(), (CTransportTcp::kReasonOther << 16) | EPROTONOSUPPORT);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The bytes are never read and the socket stays readable. Unless receiving stops after the
    // failure, each new event would log the line again.
    EXPECT_EQ(logs.countContaining("invalid socktype: 4."), 1u) << "no spinning on the readable socket";
    EXPECT_EQ(t->send("x", 1, 2, 0), -1);
    t->stopReceive();
    t->close();
    sock.reset();
    EXPECT_TRUE(eventually([&] { return CTransport::liveCount() == live; }));
    closePair(p);
}

// ------------------------------------------------------------ close notification

TEST_F(TcpFixture, CloseDuringACallbackInFlightDeletesAfterIt) {
    realTime(true);
    Latch inCallback, release;
    std::atomic<bool> callbackDone{false};
    // The callback tells the test that it is running and then holds the pass open. Its wait is
    // limited to 10 seconds, so a failing test can't block the receiving thread for good.
    collector.onFrame = [&](int, const CMediaFrame&) {
        inCallback.open();
        release.wait(std::chrono::seconds(10));
        callbackDone = true;
    };
    transport->startReceive();
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, interleaved(0, 30, 1)));
    ASSERT_TRUE(inCallback.wait());
    transport->close();  // from this thread, while the pass runs on a reactor thread
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A transport deleted at once would be freed while its own pass is still on the stack.
    EXPECT_EQ(CTransport::liveCount(), live + 1) << "not deleted under the running callback";
    release.open();
    ASSERT_TRUE(eventually([&] { return CTransport::liveCount() == live; }));
    // Checked after the count has dropped, this shows that the deletion came after the callback
    // had finished.
    EXPECT_TRUE(callbackDone.load());
    // The object is gone, so the pointer is cleared to keep end() in TearDown from using it.
    transport = nullptr;
}

// ------------------------------------------------------------ sending

namespace {

// Reads the client end and checks the stream: '$' units whole and commands whole, nothing torn.
struct StreamChecker {
    size_t units = 0, commands = 0;
    std::string error;
    std::vector<std::string> commandTexts;

    // The offset always stands at the start of a unit or a command, so bytes that landed in the
    // wrong place show up as a wrong length, a wrong letter or unknown text. The first error ends
    // the walk, since nothing after it can be placed reliably.
    void check(const std::string& s, size_t unitPayload) {
        size_t off = 0;
        while (off < s.size() && error.empty()) {
            if (s[off] == '$') {
                if (off + 4 > s.size()) {
                    error = "cut head at " + std::to_string(off);
                    break;
                }
                const size_t len = (uint8_t(s[off + 2]) << 8) | uint8_t(s[off + 3]);
                if (len != unitPayload || off + 4 + len > s.size()) {
                    error = "bad unit at " + std::to_string(off);
                    break;
                }
                for (size_t i = 0; i < len; ++i) {
                    if (s[off + 4 + i] != static_cast<char>('a' + i % 26)) {
                        error = "unit body torn at " + std::to_string(off + 4 + i);
                        // This leaves only the body loop. The torn unit is still counted, but the
                        // outer loop then stops because the error is set.
                        break;
                    }
                }
                off += 4 + len;
                ++units;
            } else {
                const size_t end = s.find("\r\n\r\n", off);
                if (s.compare(off, 8, "COMMAND ") != 0 || end == std::string::npos) {
                    error = "text torn at " + std::to_string(off);
                    break;
                }
                commandTexts.push_back(s.substr(off, end + 4 - off));
                off = end + 4;
                ++commands;
            }
        }
    }
};

std::string unitOf(size_t payload) {
    std::string u = "$";
    // The channel byte is zero and is added as a character, because inside a string literal it
    // would end the text. For 1400 the length bytes are 0x05 and 0x78, so the unit takes 1404
    // bytes.
    u += '\0';
    u += static_cast<char>(payload >> 8);
    u += static_cast<char>(payload & 0xFF);
    for (size_t i = 0; i < payload; ++i) u += static_cast<char>('a' + i % 26);
    return u;
}

} // namespace

struct TcpSmallBuffer : TcpFixture {
    // Set in the constructor because SetUp passes the size to the loopback pair before a test body
    // runs.
    TcpSmallBuffer() { sndbuf = 4096; }
};

TEST_F(TcpSmallBuffer, CommandsNeverLandInsideAHalfSentUnit) {
    // The transport writes on the server end; give that one the small buffer.
    int small = 4096;
    setsockopt(transport->getSock()->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const size_t kPayload = 1400;
    const std::string unit = unitOf(kPayload);
    const int kUnits = 2000, kCommands = 200;
    // Zero tells the reader that the amount isn't known yet, so it keeps reading slowly; the final
    // sum is stored after the last write.
    std::atomic<size_t> expected{0};  // set once everything is written
    std::string received;
    // Only this thread touches the received text until the join. The small reads and pauses keep
    // the writer's buffer full, which is what produces partial writes. The bound of 60 seconds
    // ends the thread if bytes are lost.
    std::thread reader([&] {
        // A slow reader: small reads with pauses, until every byte written has come.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < bound) {
            const size_t want = expected.load();
            if (want != 0 && received.size() >= want) break;
            received += corvalent_test::readFor(pair.client, 3000, 2);
            if (want == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<size_t> commandBytes{0};
    std::thread commander([&] {
        for (int i = 0; i < kCommands; ++i) {
            std::string cmd = "COMMAND " + std::to_string(i) + " RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
            int r;
            while ((r = transport->send(cmd.data(), static_cast<int>(cmd.size()), 2, 0)) == 0) std::this_thread::yield();
            // A command gives either 0, meaning try again, or its full length; a part is never
            // reported. The caller can thus repeat the whole text without sending any of it twice.
            EXPECT_EQ(r, static_cast<int>(cmd.size())) << "a command is taken whole";
            if (r > 0) commandBytes += cmd.size();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    bool sawPartial = false;
    for (int u = 0; u < kUnits; ++u) {
        // Each unit in two pieces: the head with mode 1, the body with mode 0.
        size_t off = 0;
        // After the head the unit counts as open, and the other thread's commands have to wait
        // until its last body byte is out. Both loops continue from the offset, because media,
        // unlike commands, may be taken in part.
        while (off < 4) {
            const int r = transport->send(unit.data() + off, static_cast<int>(4 - off), 1, 'P');
            ASSERT_GE(r, 0);
            off += static_cast<size_t>(r);
        }
        while (off < unit.size()) {
            const int r = transport->send(unit.data() + off, static_cast<int>(unit.size() - off), 0, 'P');
            ASSERT_GE(r, 0);
            // Remembers that a body was really cut. Without such a cut the test would pass without
            // having tried the case it is about.
            if (r > 0 && off + static_cast<size_t>(r) < unit.size()) sawPartial = true;
            off += static_cast<size_t>(r);
            if (r == 0) std::this_thread::yield();
        }
    }
    // The command byte total is final only once this thread has ended.
    commander.join();
    // Nothing is written after this command: what waits leaves once the socket has room.
    const std::string last = "COMMAND end RTSP/1.0\r\n\r\n";
    int r;
    while ((r = transport->send(last.data(), static_cast<int>(last.size()), 2, 0)) == 0) std::this_thread::yield();
    ASSERT_EQ(r, static_cast<int>(last.size()));
    // The sum is 2000 * 1404 = 2808000 unit bytes plus both kinds of command text. It is stored
    // after the last send, so the reader can't stop early.
    expected = kUnits * unit.size() + commandBytes.load() + last.size();
    reader.join();
    ASSERT_EQ(received.size(), expected.load());
    StreamChecker c;
    c.check(received, kPayload);
    EXPECT_TRUE(c.error.empty()) << c.error;
    EXPECT_TRUE(sawPartial) << "the small buffer forced partial writes";
    EXPECT_EQ(c.units, static_cast<size_t>(kUnits));
    ASSERT_EQ(c.commands, static_cast<size_t>(kCommands + 1));
    for (int i = 0; i < kCommands; ++i) {
        // The compared prefix is "COMMAND ", the digits and one space, which is 9 plus the number
        // of digits. The closing space keeps command 1 from matching command 10.
        EXPECT_EQ(c.commandTexts[i].compare(0, 9 + std::to_string(i).size(), "COMMAND " + std::to_string(i) + " "), 0)
            << "commands in order, none twice";
    }
}

TEST_F(TcpFixture, OversizedCommandIsRefusedBeforeAnyByteGoesOut) {
    // One byte over the limit, so this is the smallest message that must be refused. Both forms of
    // send have to refuse it whole, since a part already written could not be taken back.
    std::string big(CTransportTcp::kCmdBufSize + 1, 'x');
    EXPECT_EQ(transport->send(big.data(), static_cast<int>(big.size()), 2, 0), -1);
    EXPECT_EQ(transport->send(big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(corvalent_test::readFor(pair.client, 1, 50), "");
    const std::string cmd = "COMMAND ok\r\n\r\n";
    // A refusal for size does not spoil the connection: the next command goes out as usual.
    EXPECT_EQ(transport->send(cmd.data(), static_cast<int>(cmd.size()), 2, 0), static_cast<int>(cmd.size()));
    EXPECT_EQ(corvalent_test::readFor(pair.client, cmd.size()), cmd);
}

TEST_F(TcpFixture, TwoArgumentSendWaitsBehindAHalfSentUnit) {
    // Half a unit goes out (mode 1): a whole message given meanwhile leaves after the unit.
    const std::string unit = unitOf(100);
    ASSERT_EQ(transport->send(unit.data(), 50, 1, 'I'), 50);
    const std::string msg = "COMMAND two-arg\r\n\r\n";
    // The full length is returned while the message is only kept, so the caller is done with it.
    EXPECT_EQ(transport->send(msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    // The remaining 54 bytes go with mode 0, which closes the unit; that is what lets the waiting
    // message follow it.
    ASSERT_EQ(transport->send(unit.data() + 50, static_cast<int>(unit.size() - 50), 0, 'I'),
              static_cast<int>(unit.size() - 50));
    EXPECT_EQ(corvalent_test::readFor(pair.client, unit.size() + msg.size()), unit + msg);
}

TEST_F(TcpFixture, StallOfThirtySecondsIsReportedThoughThePeerIsSilent) {
    // With the injected clock, the 30 seconds pass in two steps instead of in real time.
    corvalent_test::FakeClock clock;
    transport->startReceive();
    std::string block(65536, 'z');
    // The peer reads nothing: fill every buffer until nothing goes out.
    int r;
    int guard = 0;
    // The loop ends with 0 once nothing more is accepted. The guard stops it if the peer's buffers
    // never seem to fill.
    while ((r = transport->send(block.data(), static_cast<int>(block.size()), 1, 'P')) > 0 && ++guard < 100000) {
    }
    ASSERT_EQ(r, 0);
    clock.advanceMs(10000);
    // Ten seconds without progress is still just "nothing taken". The next step brings it to 10 +
    // 20 = 30 seconds, where the result turns to -1 and stays there.
    EXPECT_EQ(transport->send(block.data(), static_cast<int>(block.size()), 1, 'P'), 0);
    clock.advanceMs(20000);
    EXPECT_EQ(transport->send(block.data(), static_cast<int>(block.size()), 1, 'P'), -1) << "stalled";
    EXPECT_EQ(transport->send(block.data(), static_cast<int>(block.size()), 1, 'P'), -1) << "final";
    // The silent peer gives the receiving side nothing to read, so the report has to be started by
    // the failed send.
    ASSERT_TRUE(eventually([&] { return sawException(collector); }));
    EXPECT_EQ(collector.exceptionCode() >> 16, CTransportTcp::kReasonSendStalled);
    EXPECT_EQ(collector.exceptions(), 1u);
}

TEST_F(TcpFixture, SendFailureIsReportedThoughThePeerIsSilent) {
    realTime(true);
    transport->startReceive();
    ASSERT_EQ(shutdown(transport->getSock()->GetHandle(), SHUT_WR), 0);  // our writes now fail, reads still work
    const std::string unit = unitOf(100);
    EXPECT_EQ(transport->send(unit.data(), static_cast<int>(unit.size()), 0, 'P'), -1);
    ASSERT_TRUE(eventually([&] { return sawException(collector); }));
    EXPECT_EQ(collector.exceptionCode(), (CTransportTcp::kReasonSendFailed << 16) | EPIPE);
    // The failure is final for the connection: a command in another mode is refused as well.
    EXPECT_EQ(transport->send(unit.data(), static_cast<int>(unit.size()), 2, 0), -1);
}

TEST_F(TcpSmallBuffer, ParkedRestLeavesWithNoFurtherSend) {
    int small = 4096;
    setsockopt(transport->getSock()->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // Both forms run on the same transport. The second starts only after the first one's bytes
    // have all been read, so its buffers are empty again.
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "two-argument send" : "command send");
        // Whole messages until the socket takes nothing: the last one taken is usually cut,
        // its rest kept; nobody sends again, yet every byte taken must arrive.
        std::string taken;
        for (int i = 0;; ++i) {
            // The length varies with i, so the place where the socket runs full differs from
            // message to message.
            std::string msg = "COMMAND " + std::to_string(i) + " " + std::string(2000 + i % 77, 'k') + "\r\n\r\n";
            const int len = static_cast<int>(msg.size());
            const int r = form == 0 ? transport->send(msg.data(), len) : transport->send(msg.data(), len, 2, 0);
            ASSERT_GE(r, 0);
            // The refused message was not taken at all, so it isn't added to the text expected at
            // the other end.
            if (r == 0) break;
            ASSERT_EQ(r, len) << "taken whole";
            taken += msg;
        }
        // Receiving was never started and nobody sends any more, so the kept rest can leave only
        // if the transport itself watches for room in the socket. Reading here is what makes that
        // room.
        EXPECT_EQ(corvalent_test::readFor(pair.client, taken.size(), 10000), taken);
    }
}

// ------------------------------------------------------------ receive policy

namespace {

// A receive-policy component that records how the transport drives it.
class FakePolicy : public IRecvPolicy {
public:
    // The policy frees itself, so the factory's pointer to it is usable only as long as the
    // transport that drives it lives.
    void destroy() override { delete this; }
    Norvi::Ostrel::CVersion getVersion() override { return Norvi::Ostrel::CVersion(); }
    int startUpdateBuf(int sysbuf) override {
        std::lock_guard<std::mutex> g(mutex);
        starts.push_back(sysbuf);
        return 0;
    }
    int CalcData(unsigned int length) override {
        std::lock_guard<std::mutex> g(mutex);
        calcBytes += length;
        ++calcCalls;
        return 0;
    }
    int DoPolicy(int type, unsigned long long pts, int seq, unsigned int size, TSharedPtr<CSock>& sock) override {
        std::lock_guard<std::mutex> g(mutex);
        decisions.push_back({type, pts, seq, size, sock.get() != nullptr});
        // The answer to the next status query is switched by a decision and not by the test
        // directly, so the transport must have called DoPolicy before it can see the change.
        epoll = epollAfterDecision;
        return 0;
    }
    int GetRecvStatus(bool& epollRecv, bool& finished) override {
        std::lock_guard<std::mutex> g(mutex);
        epollRecv = epoll;
        // Giving up timed receiving also ends the current step, so epoll alone is enough to report
        // finished.
        finished = epoll || finishedFlag;
        return 0;
    }
    struct Decision {
        int type;
        unsigned long long pts;
        int seq;
        unsigned int size;
        bool sock;
    };
    std::mutex mutex;
    std::vector<int> starts;
    std::vector<Decision> decisions;
    uint64_t calcBytes = 0;
    int calcCalls = 0;
    bool epoll = false, finishedFlag = false, epollAfterDecision = false;
};

// The factory is found by name, and only between its constructor and destructor. Without one
// registered, enabling the policy fails, as the option test above expects.
class FakePolicyFactory : public IRecvPolicy::IFactory {
public:
    FakePolicyFactory() { registerFactory("IRecvPolicy"); }
    ~FakePolicyFactory() override { unregisterFactory("IRecvPolicy"); }
    const char* serverKind() override { return "Local"; }
    IRecvPolicy* create(float interval) override {
        lastInterval = interval;
        made = new FakePolicy;
        return made;
    }
    float lastInterval = 0;
    FakePolicy* made = nullptr;
};

} // namespace

TEST_F(TcpFixture, ReceivePolicyIsFedFramesAndTurnsReceivingRealTime) {
    FakePolicyFactory factory;
    int size = 150000;
    ASSERT_EQ(transport->setOption(transportOptRecvBuffer, &size, 4), 0);
    TransportRecvPolicyParam param;
    param.enable = true;
    param.keyTransInterval = 3.5f;
    ASSERT_EQ(transport->setOption(transportOptRecvPolicy, &param, 56), 0);
    ASSERT_NE(factory.made, nullptr);
    EXPECT_EQ(factory.lastInterval, 3.5f);
    int now = 0;
    ASSERT_EQ(transport->getOption(transportOptRecvBuffer, &now, 4), 0);
    EXPECT_EQ(now, 150000) << "enabling sets the size it read, which must not grow it";
    FakePolicy& policy = *factory.made;

    corvalent_test::LogCapture logs;
    transport->startReceive();  // timed: the policy's update starts again with the size
    const std::string a = interleaved(0, 500, 1), b = interleaved(1, 300, 2);
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, a + "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n" + b));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 3; }));
    {
        std::lock_guard<std::mutex> g(policy.mutex);
        EXPECT_EQ(policy.calcCalls, 2) << "text messages are not counted";
        // The two media frames are counted with their four header bytes: 504 + 304 = 808. The
        // request between them adds nothing.
        EXPECT_EQ(policy.calcBytes, a.size() + b.size());
        ASSERT_GE(policy.starts.size(), 2u);
        EXPECT_EQ(policy.starts[0], 150000);
    }

    CMediaFrame frame(64, 0);
    // The size passed to the policy must be the 40 bytes in use, not the capacity of 64.
    frame.resize(40);
    frame.setType('I');
    frame.setPts(12345);
    frame.setSequence(7);
    // Starts as true so that the false afterwards proves that the call wrote it; the later calls
    // start from false for the same reason.
    bool done = true;
    transport->UpDateRecvbuf(frame, done);
    EXPECT_FALSE(done);
    {
        std::lock_guard<std::mutex> g(policy.mutex);
        ASSERT_EQ(policy.decisions.size(), 1u);
        EXPECT_EQ(policy.decisions[0].type, 'I');
        EXPECT_EQ(policy.decisions[0].pts, 12345u);
        EXPECT_EQ(policy.decisions[0].seq, 7);
        EXPECT_EQ(policy.decisions[0].size, 40u);
        EXPECT_TRUE(policy.decisions[0].sock);
        // Set under the policy's lock, because the transport's receiving side may be querying the
        // status at the same time.
        policy.epollAfterDecision = true;
    }
    // The policy gives up on timed receiving: the next pass moves to real-time input.
    bool done2 = false;
    transport->UpDateRecvbuf(frame, done2);
    EXPECT_TRUE(done2);
    ASSERT_TRUE(eventually([&] { return logs.countContaining("start handle input receive") == 1; }));
    // Sent only after the switch has been logged, so this frame has to come in through the
    // real-time path.
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, a));
    ASSERT_TRUE(eventually([&] { return collector.frames() == 4; }));
    bool done3 = false;
    transport->UpDateRecvbuf(CMediaFrame(), done3);
    EXPECT_TRUE(done3) << "an invalid frame ends the step";
    end();  // before the factory leaves
}

TEST_F(TcpFixture, OnePassReadsAtMostItsBound) {
    const int fd = transport->getSock()->GetHandle();
    int big = 3 << 20;
    // The kernel has to hold all the data before the pass begins, hence the larger receive buffer.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    std::string data;
    while (data.size() < 3u * CTransportTcp::kMaxPassBytes) data += interleaved(0, 1400, 5);
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, data, 20000));
    int queued = 0;
    // Waits until every byte is queued on the server end. With more than three times the bound
    // waiting, the pass can't end merely because the socket ran empty.
    ASSERT_TRUE(eventually([&] { return ioctl(fd, FIONREAD, &queued) == 0 && queued == static_cast<int>(data.size()); }))
        << queued;
    const size_t unit = 1404;
    // Called directly on this thread. Receiving has not been started, so no reactor pass takes
    // bytes at the same time.
    ASSERT_GE(tcp()->doReceive(), 0);
    const size_t first = collector.frames();
    EXPECT_LE(first * unit, static_cast<size_t>(CTransportTcp::kMaxPassBytes)) << "bounded";
    // One unit is added because the pass may end inside a frame that is not delivered yet, and
    // 65536 bytes are allowed for a last read that no longer fitted under the bound.
    EXPECT_GE(first * unit + unit, static_cast<size_t>(CTransportTcp::kMaxPassBytes) - 65536) << "but not short";
    // Started now, the rest arrives through the reactor with nothing more sent.
    realTime(true);
    transport->startReceive();
    // All of the remaining data was queued before the start, so a transport that waited for new
    // arrivals would never deliver it.
    ASSERT_TRUE(eventually([&] { return collector.frames() * unit == data.size(); })) << collector.frames();
}
