// The network platform layer on real loopback sockets: stream results (data,
// nothing now, peer closed, failure without SIGPIPE, partial sends), buffer
// sizes, addresses, and the reactor's handler contract (level-triggered input,
// removal and registration from inside a callback, exactly one close
// notification after a callback in flight, input time-outs), the stream
// receiver's pulls and the network timer's manual tick.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quorvane/NTimer.h"
#include "Quorvane/NetHandler.h"
#include "Quorvane/Sock.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/Latch.h"
#include "support/Loopback.h"

using namespace Norvi::Quorvane;
using Norvi::Memory::TSharedPtr;
using corvalent_test::Latch;
using corvalent_test::LoopbackPair;

namespace {

using corvalent_test::eventually;

// Waits for a condition with a bound, so a fault fails instead of hanging.
TSharedPtr<CSock> streamOf(int fd) {
    // The caller gives up the descriptor here: after a call to this helper the tests set their own
    // copy to -1. A failed Attach is recorded with EXPECT, so the socket is still returned and the
    // test goes on to its later checks.
    TSharedPtr<CSock> s(new CSockStream);
    EXPECT_EQ(s->Attach(fd), 0);
    return s;
}

// The cast is unchecked. It holds because the sockets given to a Recorder come from streamOf,
// which creates a CSockStream; another CSock type passed here would be undefined behaviour.
CSockStream* asStream(const TSharedPtr<CSock>& s) { return static_cast<CSockStream*>(s.get()); }

} // namespace

// ------------------------------------------------------------ stream sockets

TEST(NetStream, DataNothingNowAndPeerClosed) {
    LoopbackPair p = corvalent_test::makeLoopbackPair();
    ASSERT_GE(p.client, 0);
    CSockStream s;
    ASSERT_EQ(s.Attach(p.server), 0);
    p.server = -1;
    char buf[64];
    // Plain recv uses 0 for end of stream, but here 0 means that no bytes are waiting. End of
    // stream therefore needs a code of its own, kPeerClosed, which the last part of the test
    // checks.
    EXPECT_EQ(s.Recv(buf, sizeof(buf)), 0) << "EAGAIN is nothing now";
    ASSERT_TRUE(corvalent_test::writeAll(p.client, "hello"));
    ASSERT_TRUE(eventually([&] { return s.Recv(buf, sizeof(buf)) == 5; }));
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    ::close(p.client);
    p.client = -1;
    int r = 0;
    // The close takes a moment to arrive, so reads may still give 0 and are repeated until the
    // result changes. The last result is kept in r because the lambda itself returns only a bool.
    ASSERT_TRUE(eventually([&] { return (r = s.Recv(buf, sizeof(buf))) != 0; }));
    EXPECT_EQ(r, CSock::kPeerClosed);
    EXPECT_EQ(errno, 0);
}

TEST(NetStream, SendToAResetPeerFailsWithErrnoAndNoSigpipe) {
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;  // a SIGPIPE would end the test process
    // The disposition belongs to the whole process, so the old one is saved here and put back at
    // the end for the tests that follow.
    sigaction(SIGPIPE, &dfl, &old);
    LoopbackPair p = corvalent_test::makeLoopbackPair();
    ASSERT_GE(p.client, 0);
    CSockStream s;
    ASSERT_EQ(s.Attach(p.client), 0);
    p.client = -1;
    linger lg{1, 0};  // close with RST
    setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(p.server);
    p.server = -1;
    std::string block(4096, 'x');
    int r = 0;
    // The first sends can still succeed, since the kernel accepts bytes until it has processed the
    // reset. The loop goes on until a send reports the failure.
    ASSERT_TRUE(eventually([&] { return (r = s.Send(block.data(), block.size())) < 0; }));
    EXPECT_EQ(r, -1);
    // A pending reset is reported as ECONNRESET, while a write after that error has been consumed
    // gives EPIPE. Timing decides which one is seen, so both are accepted.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    char buf[8];
    EXPECT_LT(s.Recv(buf, sizeof(buf)), 0);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(NetStream, PartialSendsThenNothingNowAgainstASlowReader) {
    LoopbackPair p = corvalent_test::makeLoopbackPair(4096);
    ASSERT_GE(p.client, 0);
    CSockStream s;
    ASSERT_EQ(s.Attach(p.client), 0);
    p.client = -1;
    std::string data(1 << 20, '\0');
    // The first term repeats every 256 bytes; the second adds one per 256-byte block. Byte 0 is 0
    // and byte 256 is 1, so a lost or repeated block changes the comparison instead of matching by
    // chance.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 8));
    size_t off = 0;
    bool sawPartial = false, sawZero = false;
    // Nobody reads yet, so the kernel buffers fill up and Send comes to 0. The data must be larger
    // than those buffers can hold, which the check of off against data.size() confirms.
    while (!sawZero) {
        const int r = s.Send(data.data() + off, data.size() - off);
        ASSERT_GE(r, 0);
        if (r == 0) sawZero = true;
        if (r > 0 && static_cast<size_t>(r) < data.size() - off) sawPartial = true;
        off += static_cast<size_t>(r);
    }
    EXPECT_TRUE(sawPartial);
    EXPECT_LT(off, data.size());
    // The reader drains slowly; every byte arrives once, in order.
    std::string got;
    std::thread reader([&] { got = corvalent_test::readFor(p.server, data.size(), 20000); });
    while (off < data.size()) {
        const int r = s.Send(data.data() + off, data.size() - off);
        ASSERT_GE(r, 0);
        off += static_cast<size_t>(r);
        // Send returns at once when there is no room, so without this pause the loop would spin at
        // full speed while the reader catches up.
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reader thread writes got without a lock; joining first makes it complete and visible
    // before the comparison.
    reader.join();
    EXPECT_TRUE(got == data);
    closePair(p);
}

// Two buffers in one call write a prefix of the two together, also when the
// first is cut short or empty, or the second is; a slow reader gets every
// byte once, in order.
TEST(NetStream, TwoBufferSendsWriteAPrefixOfBoth) {
    LoopbackPair p = corvalent_test::makeLoopbackPair(4096);
    ASSERT_GE(p.client, 0);
    CSockStream s;
    ASSERT_EQ(s.Attach(p.client), 0);
    p.client = -1;
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 29 + (i >> 9));
    std::string got;
    std::thread reader([&] { got = corvalent_test::readFor(p.server, data.size(), 20000); });
    // These lengths put the boundary between the buffers in different places, including an empty
    // first buffer and one far longer than the second.
    const size_t firstLens[] = {0, 1, 17, 1400, 9000, 70000};
    size_t off = 0, step = 0;
    bool sawPartial = false;
    while (off < data.size()) {
        const size_t rest = data.size() - off;
        // Near the end the first buffer takes what is left and the second becomes empty: with 100
        // bytes remaining and an entry of 1400, a is 100 and b is 0. The step advances after a
        // short send too, so the retry splits the data differently.
        const size_t a = std::min(rest, firstLens[step++ % 6]);
        const size_t b = std::min(rest - a, size_t(1404));
        const int r = s.Send2(data.data() + off, a, data.data() + off + a, b);
        ASSERT_GE(r, 0);
        ASSERT_LE(static_cast<size_t>(r), a + b);
        if (r > 0 && static_cast<size_t>(r) < a + b) sawPartial = true;
        // The next call starts exactly r bytes further on. If Send2 cut the first buffer short and
        // still sent from the second, the bytes received would no longer match data.
        off += static_cast<size_t>(r);
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_TRUE(sawPartial);
    EXPECT_TRUE(got == data);
    // Null is accepted for an empty buffer and gives 0; a null pointer with a length of 5 is
    // refused with -1, even though the second buffer is valid.
    EXPECT_EQ(s.Send2(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(s.Send2(nullptr, 5, data.data(), 1), -1);
    closePair(p);
}

TEST(NetStream, BufferSizeSetToWhatIsReportedStaysPut) {
    LoopbackPair p = corvalent_test::makeLoopbackPair();
    ASSERT_GE(p.client, 0);
    CSockStream s;
    ASSERT_EQ(s.Attach(p.client), 0);
    p.client = -1;
    ASSERT_EQ(s.SetSockRecvBuf(100000), 0);
    const int rb = s.GetSockRecvBuf();
    EXPECT_EQ(rb, 100000);
    for (int i = 0; i < 3; ++i) {
        // Linux doubles the requested size and reports the doubled value through getsockopt.
        // Passing that raw number back would grow the buffer each round, 100000 to 200000 to
        // 400000, so the getter has to report a value that can be set again unchanged.
        ASSERT_EQ(s.SetSockRecvBuf(static_cast<unsigned>(s.GetSockRecvBuf())), 0);
        EXPECT_EQ(s.GetSockRecvBuf(), rb);
    }
    ASSERT_EQ(s.SetSockSendBuf(50000), 0);
    const int sb = s.GetSockSendBuf();
    ASSERT_EQ(s.SetSockSendBuf(static_cast<unsigned>(sb)), 0);
    EXPECT_EQ(s.GetSockSendBuf(), sb);
    closePair(p);
}

TEST(NetStream, AttachRefusesAClosedDescriptorAndDetachKeepsItOpen) {
    CSockStream s;
    EXPECT_EQ(s.Attach(-1), -1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_EQ(s.Attach(fds[1]), -1);
    EXPECT_EQ(errno, EBADF);
    {
        CSockStream t;
        ASSERT_EQ(t.Attach(fds[0]), 0);
        // Detach hands the descriptor back before t is destroyed at the end of this scope. The
        // close after the scope succeeds only if that destruction left the descriptor open.
        EXPECT_EQ(t.Detach(), fds[0]);
    }
    EXPECT_EQ(::close(fds[0]), 0) << "detached descriptor stays open";
}

TEST(NetStream, ConnectAndAcceptThroughTheLibrary) {
    CSockAcceptor acc;
    ASSERT_EQ(acc.Open(CSockAddrStorage("127.0.0.1", 0)), 0);
    // Port 0 lets the system choose a free port, so the real one has to be read back before a
    // client can connect.
    const CSockAddrStorage where = acc.GetLocalAddr();
    ASSERT_NE(where.port(), 0);
    CSockStream c;
    // Connecting before Accept works in one thread because the kernel completes the handshake and
    // queues the connection on the listening socket.
    ASSERT_EQ(c.Connect(where), 0);
    CSockAddrStorage remote;
    const int fd = acc.Accept(5000, &remote);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(remote, c.GetLocalAddr());
    ::close(fd);
}

TEST(NetAddress, Ipv4AndIpv6FitTheFixedRecord) {
    struct Case {
        const char* ip;
        unsigned short port;
        int family;
    } cases[] = {{"127.0.0.1", 554, AF_INET}, {"::1", 8554, AF_INET6}, {"fe80::1:2", 1, AF_INET6},
                 {"192.168.1.255", 65535, AF_INET}};
    for (const Case& c : cases) {
        CSockAddrStorage a(c.ip, c.port);
        EXPECT_EQ(a.family(), c.family) << c.ip;
        EXPECT_EQ(a.ip(), c.ip);
        EXPECT_EQ(a.port(), c.port);
        // This rebuilds the address from its raw socket form, so a wrong length or family would
        // show up as an unequal copy.
        CSockAddrStorage copy(a.sockAddr(), a.length());
        EXPECT_EQ(copy, a);
    }
    EXPECT_TRUE(CSockAddrStorage("not an address", 1).isEmpty());
    EXPECT_TRUE(CSockAddrStorage(static_cast<const char*>(nullptr), 1).isEmpty());
    // 28 bytes is the size of an IPv6 socket address: 2 for family, 2 for port, 4 for flow
    // information, 16 for the address and 4 for the scope.
    EXPECT_EQ(sizeof(CSockAddrStorage), 28u);
}

// ------------------------------------------------------------ reactor

namespace {

// Records each callback; options make it act from inside them.
class Recorder : public CMediaStreamReceiver {
public:
    explicit Recorder(TSharedPtr<CSock> sock) : m_sock(std::move(sock)) {}

    int handle_input(int fd) override {
        enter();
        char buf[4096];
        // readSize must not exceed the 4096 bytes of buf. A small value leaves bytes in the socket
        // on purpose, so that further callbacks are needed.
        int n = asStream(m_sock)->Recv(buf, readSize);
        if (n > 0) {
            std::lock_guard<std::mutex> g(m_mutex);
            received.append(buf, static_cast<size_t>(n));
        }
        // Counted after the bytes are stored, so a test that has seen the count go up can rely on
        // got() holding them.
        inputs++;
        lastFd = fd;
        if (removeInside) RemoveSock(m_sock);
        if (holdInput) {
            inCallback.open();
            // The wait has a bound, so a test that fails before opening release does not block the
            // calling thread for good.
            release.wait(std::chrono::seconds(10));
        }
        leave();
        return 0;
    }
    int handle_stream_input() override {
        enter();
        pulls++;
        if (registerOnPull) {
            // Pulls are stopped before the socket is watched, so input takes over from them. This
            // callback reads nothing itself; the bytes can only arrive through handle_input.
            StopReceive();
            RegisterSock(m_sock, kReadMask, 0);
        }
        leave();
        return 0;
    }
    int handle_input_timeout(int) override {
        enter();
        timeouts++;
        leave();
        return 0;
    }
    int handle_close() override {
        closes++;
        // Stored before closed is opened, so a test woken by that latch reads the final value. A
        // true value means that the notification came while another callback was still running.
        closedWhileBusy = busy.load();
        closed.open();
        return 0;
    }

    void enter() {
        // exchange returns the previous value: true means that another callback had entered and
        // not yet left, which is recorded as an overlap.
        if (busy.exchange(true)) overlap = true;
    }
    void leave() { busy = false; }

    TSharedPtr<CSock> m_sock;
    std::mutex m_mutex;
    std::string received;
    size_t readSize = 4096;
    std::atomic<int> inputs{0}, pulls{0}, timeouts{0}, closes{0}, lastFd{-1};
    std::atomic<bool> busy{false}, overlap{false}, closedWhileBusy{false};
    // These switches and readSize are plain members, not atomics, so they must be set before the
    // handler is registered or started.
    bool removeInside = false;
    bool registerOnPull = false;
    bool holdInput = false;
    Latch inCallback, release, closed;

    std::string got() {
        std::lock_guard<std::mutex> g(m_mutex);
        return received;
    }
};

struct ReactorFixture : ::testing::Test {
    void SetUp() override {
        pair = corvalent_test::makeLoopbackPair();
        ASSERT_GE(pair.client, 0);
        sock = streamOf(pair.server);
        pair.server = -1;
    }
    void TearDown() override { closePair(pair); }
    LoopbackPair pair;
    TSharedPtr<CSock> sock;
};

} // namespace

TEST_F(ReactorFixture, LevelTriggeredInputDrainsEveryByteInSmallReads) {
    Recorder r(sock);
    // 500 bytes at 7 per read take at least 72 callbacks: 71 full reads give 497 bytes and one
    // more brings the last 3.
    r.readSize = 7;  // one read per callback: only level triggering brings the rest
    ASSERT_EQ(r.RegisterSock(sock, CNetHandler::kReadMask, 0), 0);
    std::string data;
    for (int i = 0; i < 500; ++i) data += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, data));
    ASSERT_TRUE(eventually([&] { return r.got().size() == data.size(); }));
    EXPECT_EQ(r.got(), data);
    EXPECT_EQ(r.lastFd.load(), sock->GetHandle());
    EXPECT_FALSE(r.overlap.load()) << "callbacks of one handler never overlap";
    ASSERT_EQ(r.RemoveSock(sock), 0);
}

TEST_F(ReactorFixture, RemovalFromInsideTheCallbackStopsInputThoughBytesWait) {
    Recorder r(sock);
    r.readSize = 1;
    r.removeInside = true;
    ASSERT_EQ(r.RegisterSock(sock, CNetHandler::kReadMask, 0), 0);
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, "0123456789"));
    ASSERT_TRUE(eventually([&] { return r.inputs.load() == 1; }));
    // Nine bytes are still readable, so a handler that was still watched would be called again
    // within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.inputs.load(), 1);
    EXPECT_EQ(r.got(), "0");
    EXPECT_EQ(r.RemoveSock(sock), -1) << "already removed";
}

TEST_F(ReactorFixture, ReceivingStartedFromInsideAPullBringsInput) {
    Recorder r(sock);
    r.registerOnPull = true;
    // The bytes are sent before receiving starts, so they are already waiting when the pull
    // registers the socket, and no new arrival is needed to trigger input.
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, "pulled then watched"));
    ASSERT_EQ(r.StartReceive(0, 1.0), 0);
    ASSERT_TRUE(eventually([&] { return r.got() == "pulled then watched"; }));
    EXPECT_GE(r.pulls.load(), 1);
    const int pulls = r.pulls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(r.pulls.load(), pulls) << "pulls stopped from inside the pull";
    EXPECT_FALSE(r.overlap.load());
    r.RemoveSock(sock);
}

TEST_F(ReactorFixture, CloseWhileACallbackIsInFlightNotifiesOnceAfterIt) {
    auto* r = new Recorder(sock);
    r->holdInput = true;
    ASSERT_EQ(r->RegisterSock(sock, CNetHandler::kReadMask, 0), 0);
    ASSERT_TRUE(corvalent_test::writeAll(pair.client, "x"));
    // Close must land while the callback is running; waiting for this latch makes that certain
    // rather than a matter of timing.
    ASSERT_TRUE(r->inCallback.wait());
    EXPECT_EQ(r->Close(), 0);
    EXPECT_EQ(r->Close(), 0);  // a second Close changes nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r->closes.load(), 0) << "no notification while the callback runs";
    r->release.open();
    ASSERT_TRUE(r->closed.wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r->closes.load(), 1);
    EXPECT_FALSE(r->closedWhileBusy.load());
    EXPECT_EQ(r->RegisterSock(sock, CNetHandler::kReadMask, 0), -1) << "a closing handler watches nothing";
    delete r;
}

TEST_F(ReactorFixture, HandlerMayDeleteItselfInItsCloseNotification) {
    struct SelfDeleting : CNetHandler {
        explicit SelfDeleting(Latch& l) : done(l) {}
        int handle_close() override {
            // done is a member and is gone after the delete, so the reference is copied first.
            // Opening the latch last tells the test that the deletion has finished. The test must
            // not touch the handler after calling Close.
            Latch& l = done;
            delete this;
            l.open();
            return 0;
        }
        Latch& done;
    };
    Latch done;
    auto* h = new SelfDeleting(done);
    ASSERT_EQ(h->RegisterSock(sock, CNetHandler::kReadMask, 0), 0);
    h->Close();
    ASSERT_TRUE(done.wait());
}

TEST_F(ReactorFixture, InputTimeOutFollowsTheInjectedClock) {
    corvalent_test::FakeClock clock;
    Recorder r(sock);
    // The time-out is in microseconds: 3000000 equals the 3000 ms by which the clock is advanced
    // below. The real 30 ms pause before that must not count, as the injected clock stands still.
    ASSERT_EQ(r.RegisterSock(sock, CNetHandler::kReadMask, 3000000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.timeouts.load(), 0);
    clock.advanceMs(3000);
    ASSERT_TRUE(eventually([&] { return r.timeouts.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.timeouts.load(), 1) << "once per silent period";
    r.RemoveSock(sock);
}

TEST_F(ReactorFixture, ManyHandlersCloseFromAnotherThreadEachExactlyOnce) {
    std::vector<LoopbackPair> pairs;
    std::vector<Recorder*> handlers;
    for (int i = 0; i < 16; ++i) {
        LoopbackPair p = corvalent_test::makeLoopbackPair();
        ASSERT_GE(p.client, 0);
        auto* r = new Recorder(streamOf(p.server));
        p.server = -1;
        r->readSize = 3;
        ASSERT_EQ(r->RegisterSock(r->m_sock, CNetHandler::kReadMask, 0), 0);
        pairs.push_back(p);
        handlers.push_back(r);
    }
    std::thread writer([&] {
        // Each connection gets 50 times 8 bytes, 400 in all, which needs at least 134 reads of 3
        // bytes. Input is therefore likely to be in progress when the handlers are closed.
        for (int round = 0; round < 50; ++round)
            for (auto& p : pairs) corvalent_test::writeAll(p.client, "abcdefgh");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (Recorder* r : handlers) r->Close();
    writer.join();
    for (Recorder* r : handlers) {
        // A handler may be deleted only after its close notification has arrived; until then a
        // callback could still use it.
        ASSERT_TRUE(r->closed.wait());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(r->closes.load(), 1);
        EXPECT_FALSE(r->closedWhileBusy.load());
        EXPECT_FALSE(r->overlap.load());
        delete r;
    }
    for (auto& p : pairs) closePair(p);
}

// ------------------------------------------------------------ network timer

TEST(NetTimer, ManualTicksReachStartedEventsOnly) {
    CNTimer::setManualForTest(true);
    CNTimer* timer = CNTimer::Create(1000000);
    // Manual mode is needed only while the timer is created. Switching it off at once leaves this
    // timer under tickForTest and lets later tests create one that ticks by itself.
    CNTimer::setManualForTest(false);
    struct Counting : CNTimerEvent {
        int onTimer() override { return ++ticks; }
        int handle_close() override {
            closes++;
            return 0;
        }
        std::atomic<int> ticks{0}, closes{0};
    };
    Counting a, b;
    ASSERT_EQ(timer->PushTimerEvent(&a), 0);
    ASSERT_EQ(timer->PushTimerEvent(&b), 0);
    a.Start();
    // tickForTest returns how many events it ticked. The three calls reach a, then a and b, then b
    // alone, which gives each event two ticks.
    EXPECT_EQ(CNTimer::tickForTest(), 1);
    b.Start();
    EXPECT_EQ(CNTimer::tickForTest(), 2);
    a.Stop();
    EXPECT_EQ(CNTimer::tickForTest(), 1);
    EXPECT_EQ(a.ticks.load(), 2);
    EXPECT_EQ(b.ticks.load(), 2);
    b.Close();
    // The close notification may come after Close has returned, so it is awaited before the next
    // tick is counted.
    ASSERT_TRUE(eventually([&] { return b.closes.load() == 1; }));
    EXPECT_EQ(CNTimer::tickForTest(), 0) << "a closed event is not ticked";
    EXPECT_EQ(b.Start(), -1);
    // A stopped event is still in the timer. It is a local object, so it is taken out before the
    // timer and the event go away.
    EXPECT_EQ(timer->RemoveTimerEvent(&a), 0);
    delete timer;
}

TEST(NetTimer, RealTicksCloseAfterATickInFlight) {
    CNTimer* timer = CNTimer::Create(2000);
    struct Slow : CNTimerEvent {
        int onTimer() override {
            inTick.open();
            ticks++;
            // The sleep keeps the tick running long enough for Close to arrive in the middle of
            // it. tickDone is set after the sleep, so a notification that came too early would
            // find it false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tickDone = true;
            return 0;
        }
        int handle_close() override {
            closedAfterTick = tickDone.load();
            closes++;
            closed.open();
            return 0;
        }
        Latch inTick, closed;
        std::atomic<int> ticks{0}, closes{0};
        std::atomic<bool> tickDone{false}, closedAfterTick{false};
    };
    auto* ev = new Slow;
    timer->PushTimerEvent(ev);
    ev->Start();
    ASSERT_TRUE(ev->inTick.wait());
    ev->Close();
    ASSERT_TRUE(ev->closed.wait());
    EXPECT_TRUE(ev->closedAfterTick.load());
    // The count is taken after the close notification and compared after a pause, which shows that
    // a closed event gets no further ticks.
    const int ticks = ev->ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ev->ticks.load(), ticks);
    EXPECT_EQ(ev->closes.load(), 1);
    delete ev;
    delete timer;
}
