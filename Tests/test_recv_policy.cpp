// The receive-buffer policy on fake sockets and a fake clock: the measurement
// window arithmetic (frame interval, bit rate, key-frame length), the buffer
// formula, the time-outs, the bounded probe of the largest buffer on systems
// that grant every size, cap it, or report one size whatever is set, the
// switch to real-time receiving, the key-frame transfer check; and the probe
// on a real UDP socket, where the size read back is what Linux grants.
#include <gtest/gtest.h>

#include <vector>

#include "Quorvane/Sock.h"
#include "Transport/RecvPolicy.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using Norvi::Memory::TSharedPtr;
using Norvi::Quorvane::CSock;

namespace {

// A socket whose receive buffer follows a rule the test picks.
class FakeSock : public CSock {
public:
    // With fixed, neither branch of SetSockRecvBuf applies, so the size stays at its starting
    // value. With capAt, asking for 300000 under a cap of 212992 leaves 212992. The starting size
    // is stored as given and is not checked against the cap.
    enum Rule { grantAll, capAt, fixed };
    FakeSock(Rule rule, int start, int cap = 0, int kind = TypeDgram) : m_rule(rule), m_size(start), m_cap(cap), m_kind(kind) {}
    int GetType() const override { return m_kind; }
    int GetSockRecvBuf() const override { return m_size; }
    // Returns 0 even when the size was cut or ignored, so a caller learns what it really got by
    // reading GetSockRecvBuf afterwards.
    int SetSockRecvBuf(unsigned int size) override {
        ++sets;
        if (m_rule == grantAll) m_size = static_cast<int>(size);
        if (m_rule == capAt) m_size = static_cast<int>(size) < m_cap ? static_cast<int>(size) : m_cap;
        return 0;
    }
    // Changes the size behind the policy's back, without counting it in sets.
    void systemSets(int size) { m_size = size; }
    int sets = 0;

private:
    Rule m_rule;
    int m_size;
    int m_cap;
    int m_kind;
};

// The returned pointer owns the new socket. The default kind is a datagram socket; a test passes
// another number to get a kind the policy does not know.
TSharedPtr<CSock> fake(FakeSock::Rule rule, int start, int cap = 0, int kind = CSock::TypeDgram) {
    return TSharedPtr<CSock>(new FakeSock(rule, start, cap, kind));
}

// The cast is unchecked, so pass a non-null pointer that came from fake(). The reference stays
// valid while a shared pointer still holds the socket.
FakeSock& as(TSharedPtr<CSock>& s) { return *static_cast<FakeSock*>(s.get()); }

// The probed maximum belongs to the class, not to one policy object, so it outlives the test that
// set it. Clearing it on both sides keeps the tests independent of their order. GoogleTest builds
// a new fixture, and with it a new clock, for each test.
struct PolicyFixture : ::testing::Test {
    void SetUp() override { CRecvPolicy::resetBufferMaxForTest(); }
    void TearDown() override { CRecvPolicy::resetBufferMaxForTest(); }
    corvalent_test::FakeClock clock;
};

} // namespace

// Key frames at pts 1000 and 3000 with 49 P frames between them; 500000
// bytes after the first key frame, 100000 of them after the last P frame.
TEST_F(PolicyFixture, WindowArithmeticAndBufferFormula) {
    CRecvPolicy p(2.5f);
    TSharedPtr<CSock> sock = fake(FakeSock::grantAll, 100000);
    p.startUpdateBuf(100000);
    EXPECT_EQ(p.DoPolicy('I', 1000, 0, 5000, sock), 0);
    p.CalcData(400000);
    // The frames run from pts 1040 to 2960. With the closing key frame at 3000 that makes 50 steps
    // in 2000 ms, hence an interval of 40 ms.
    for (int i = 1; i <= 49; ++i) {
        EXPECT_EQ(p.DoPolicy('P', 1000 + i * 40, i, 100, sock), 0);
        EXPECT_EQ(p.status(), CRecvPolicy::kMeasuring);
    }
    p.CalcData(100000);
    int interval = 0, keyLen = 100000;
    float rate = 0;
    EXPECT_EQ(p.CheckDataInfo('I', 3000, interval, rate, keyLen), 0);
    EXPECT_EQ(interval, 40);
    // 500000 bytes in 2 s are 250000 bytes a second, or 2000000 bits a second.
    EXPECT_FLOAT_EQ(rate, 2000000.0f);
    EXPECT_EQ(keyLen, 100000);
    // Here the key frame decides: 100000 * 20 / 100 = 20000 bytes, against 2000000 * 20 / 8000 =
    // 5000 for the bit rate. The larger, times 1.5, is 30000.
    EXPECT_EQ(p.CalcBuffer(100000, 40, 2000000.0f), 30000);
    EXPECT_EQ(p.CalcBuffer(0, 40, 8000000.0f), 30000) << "20 ms at 8 Mbit/s = 20000 bytes, times 1.5";
    // A zero interval or a negative key-frame length gives a buffer of 0.
    EXPECT_EQ(p.CalcBuffer(1000, 0, 1.0f), 0);
    EXPECT_EQ(p.CalcBuffer(-1, 40, 1.0f), 0);
}

TEST_F(PolicyFixture, WindowClosesOnlyAfter1500MsAndNotAtPtsZero) {
    CRecvPolicy p(2.5f);
    int interval = 0, keyLen = 0;
    float rate = 0;
    EXPECT_EQ(p.CheckDataInfo('I', 0, interval, rate, keyLen), 1) << "pts 0 leaves the window closed";
    EXPECT_EQ(p.CheckDataInfo('I', 1000, interval, rate, keyLen), 1) << "opens it";
    EXPECT_EQ(p.CheckDataInfo('P', 1040, interval, rate, keyLen), 1);
    EXPECT_EQ(p.CheckDataInfo('I', 2000, interval, rate, keyLen), 1) << "1000 ms: not yet";
    EXPECT_EQ(p.CheckDataInfo('I', 2600, interval, rate, keyLen), 0) << "1600 ms: closes";
    // The frames at 1040, 2000 and 2600 count as three steps, so the key frame that came too early
    // to close the window still counts as a frame. Integer division gives 533.
    EXPECT_EQ(interval, 1600 / 3);
    EXPECT_EQ(p.CheckDataInfo('I', 2500, interval, rate, keyLen), 1) << "a pts behind the window is no measurement";
    EXPECT_EQ(p.CheckDataInfo('A', 9000, interval, rate, keyLen), 1) << "audio is not counted";
}

TEST_F(PolicyFixture, TimeOutWithoutKeyFrameGrowsBy64K) {
    CRecvPolicy p(2.5f);
    TSharedPtr<CSock> sock = fake(FakeSock::grantAll, 100000);
    p.startUpdateBuf(100000);
    EXPECT_EQ(p.DoPolicy('P', 0, 0, 100, sock), 0);
    // One millisecond past the 3 s limit. The time-out follows the clock, not the pts, which moves
    // by just 40 here.
    clock.advanceMs(3001);
    EXPECT_EQ(p.DoPolicy('P', 40, 1, 100, sock), 0);
    EXPECT_EQ(as(sock).GetSockRecvBuf(), 100000 + 65536);
    EXPECT_EQ(p.status(), CRecvPolicy::kMeasuring) << "no key frame: still measuring";
    // A type-2 frame stretches the wait to 20 s.
    EXPECT_EQ(p.DoPolicy(2, 80, 2, 100, sock), 0);
    // These 5 s would exceed the ordinary 3 s wait, so an unchanged buffer shows that the longer
    // one is in force. The next step brings the total to 20001 ms, and the buffer grows by a
    // second 65536.
    clock.advanceMs(5000);
    EXPECT_EQ(p.DoPolicy('P', 120, 3, 100, sock), 0);
    EXPECT_EQ(as(sock).GetSockRecvBuf(), 100000 + 65536);
    clock.advanceMs(15001);
    EXPECT_EQ(p.DoPolicy('P', 160, 4, 100, sock), 0);
    EXPECT_EQ(as(sock).GetSockRecvBuf(), 100000 + 2 * 65536);
}

TEST_F(PolicyFixture, ProbeIsBoundedAndUsesTheSizeObtained) {
    struct Case {
        FakeSock::Rule rule;
        int start, cap;
        int wantMax;
        const char* what;
    };
    const Case cases[] = {
        {FakeSock::grantAll, 100000, 0, 2097152, "grants everything: capped at 2 MiB"},
        {FakeSock::capAt, 106496, 212992, 212992, "the system cap, not the size asked"},
        {FakeSock::fixed, 106496, 0, 106496, "one size whatever is set: stops at once"},
        {FakeSock::fixed, 0, 0, 131072, "nothing usable: the fallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole test, while the four cases share the class-wide maximum.
        // Without this reset a case could see the result of the one before it.
        CRecvPolicy::resetBufferMaxForTest();
        CRecvPolicy p(2.5f);
        TSharedPtr<CSock> sock = fake(c.rule, c.start, c.cap);
        p.initBufferMax(sock);
        EXPECT_EQ(CRecvPolicy::bufferMax(), c.wantMax);
        EXPECT_LE(as(sock).sets, CRecvPolicy::kProbeMaxSteps);
    }
}

TEST_F(PolicyFixture, TooLargeTurnsToRealTimeReceiving) {
    CRecvPolicy p(2.5f);
    TSharedPtr<CSock> sock = fake(FakeSock::capAt, 50000, 212992);
    p.startUpdateBuf(50000);
    EXPECT_EQ(p.DoPolicy('I', 1000, 0, 10, sock), 0);
    p.CalcData(5000000);
    for (int i = 1; i <= 49; ++i) p.DoPolicy('P', 1000 + i * 40, i, 10, sock);
    p.CalcData(200000);
    EXPECT_EQ(p.DoPolicy('I', 3000, 50, 200000, sock), 0);
    // 5.2 MB in 2 s = 20.8 Mbit/s; max(200000*20/100, 20.8e6*20/8000) * 1.5 = 78000 fits: enlarged.
    EXPECT_EQ(as(sock).GetSockRecvBuf(), 78000);
    EXPECT_EQ(p.status(), CRecvPolicy::kCheckingKeyFrames);

    CRecvPolicy q(2.5f);
    TSharedPtr<CSock> small = fake(FakeSock::capAt, 50000, 60000);
    // The first half used a socket capped at 212992. The maximum must be cleared so that the
    // second is judged by its own cap: the same traffic asks for 78000 bytes, which does not fit
    // in 60000.
    CRecvPolicy::resetBufferMaxForTest();
    q.startUpdateBuf(50000);
    q.DoPolicy('I', 1000, 0, 10, small);
    q.CalcData(5000000);
    for (int i = 1; i <= 49; ++i) q.DoPolicy('P', 1000 + i * 40, i, 10, small);
    q.CalcData(200000);
    q.DoPolicy('I', 3000, 50, 200000, small);
    bool epoll = false, finished = false;
    q.GetRecvStatus(epoll, finished);
    EXPECT_TRUE(epoll);
    EXPECT_TRUE(finished);
    EXPECT_EQ(as(small).GetSockRecvBuf(), 60000) << "the largest buffer is set";
}

TEST_F(PolicyFixture, UnknownSocketKindIsRefused) {
    CRecvPolicy p(2.5f);
    TSharedPtr<CSock> sock = fake(FakeSock::grantAll, 1000, 0, 9);
    EXPECT_EQ(p.ExternRecvBuf(5000, sock), -1);
    TSharedPtr<CSock> none;
    EXPECT_EQ(p.DoPolicy('I', 0, 0, 0, none), -1);
    // Both flags start as true, so the checks below prove that GetRecvStatus writes them.
    bool epoll = true, finished = true;
    p.GetRecvStatus(epoll, finished);
    EXPECT_FALSE(epoll);
    EXPECT_FALSE(finished);
}

TEST_F(PolicyFixture, SystemChangeBeforeWeSetIsReportedOnce) {
    CRecvPolicy p(2.5f);
    TSharedPtr<CSock> sock = fake(FakeSock::grantAll, 1000);
    p.startUpdateBuf(1000);
    as(sock).systemSets(4000);
    int sys = 0;
    EXPECT_TRUE(p.CheckSysModerateBuf(sock, sys));
    EXPECT_EQ(sys, 4000);
    // The size is still 4000, but the change was already reported by the first call, so it does
    // not count as new.
    EXPECT_FALSE(p.CheckSysModerateBuf(sock, sys));
}

TEST_F(PolicyFixture, KeyFrameTransferCheck) {
    CRecvPolicy p(2.5f);
    TSharedPtr<CSock> sock = fake(FakeSock::grantAll, 100000);
    p.startUpdateBuf(100000);
    // Measure 40 ms frames first.
    p.DoPolicy('I', 1000, 0, 10, sock);
    for (int i = 1; i <= 49; ++i) p.DoPolicy('P', 1000 + i * 40, i, 10, sock);
    // This key frame closes the 2000 ms window and moves the policy from measuring to checking.
    // The clock has not been advanced so far, as the window is measured in pts.
    p.DoPolicy('I', 3000, 50, 10, sock);
    ASSERT_EQ(p.status(), CRecvPolicy::kCheckingKeyFrames);
    // 31 consecutive key frames 40 ms apart (within [20, 120] ms): done.
    int seq = 51;
    for (int i = 0; i < 31; ++i) {
        // The transfer check goes by the clock, so it has to advance before each key frame. The
        // sequence numbers continue from 51 without a gap, which keeps the frames consecutive.
        clock.advanceMs(40);
        p.DoPolicy('I', 3000 + i * 40, seq++, 10, sock);
    }
    EXPECT_EQ(p.status(), CRecvPolicy::kFinished);
    bool epoll = true, finished = false;
    p.GetRecvStatus(epoll, finished);
    EXPECT_FALSE(epoll);
    EXPECT_TRUE(finished);
}

TEST(RecvPolicyRealSocket, ProbeOnAUdpSocketEndsAtWhatLinuxGrants) {
    CRecvPolicy::resetBufferMaxForTest();
    auto* s = new Norvi::Quorvane::CSockDgram;
    // Port 0 lets the system choose a free port, so the test does not collide with other sockets.
    ASSERT_EQ(s->Open(Norvi::Quorvane::CSockAddrStorage("127.0.0.1", 0)), 0);
    // From here the shared pointer owns the socket, and s must not be deleted.
    TSharedPtr<CSock> sock(s);
    CRecvPolicy p(2.5f);
    p.initBufferMax(sock);
    const int max = CRecvPolicy::bufferMax();
    // The exact size depends on the limits of the machine, so the test checks a range rather than
    // one number.
    EXPECT_GT(max, 0);
    EXPECT_LE(max, CRecvPolicy::kBufferCap);
    // The maximum is a size the socket really reached.
    sock->SetSockRecvBuf(static_cast<unsigned int>(max));
    EXPECT_EQ(sock->GetSockRecvBuf(), max);
    // This test does not use the fixture, so no TearDown clears the maximum for the tests that
    // follow.
    CRecvPolicy::resetBufferMaxForTest();
}

TEST(RecvPolicyComponent, FactoryAndInterfaceDefaults) {
    initCorvalentRecvPolicyComponent();
    auto p = Norvi::Component::createComponentObject<IRecvPolicy>(IRecvPolicy::interfaceName(), nullptr, 2.5f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getVersion().name(), std::string("CRecvPolicy"));
    // Overrides just the two methods it needs to be created, so the calls below reach the defaults
    // of the interface, which answer -1. The object lives on the stack, so destroy(), which
    // deletes it, must not be called on it.
    struct Bare : IRecvPolicy {
        void destroy() override { delete this; }
        Norvi::Ostrel::CVersion getVersion() override { return {}; }
    };
    Bare b;
    bool e = false, f = false;
    TSharedPtr<CSock> none;
    EXPECT_EQ(b.startUpdateBuf(1), -1);
    EXPECT_EQ(b.CalcData(1), -1);
    EXPECT_EQ(b.DoPolicy(0, 0, 0, 0, none), -1);
    EXPECT_EQ(b.GetRecvStatus(e, f), -1);
}
