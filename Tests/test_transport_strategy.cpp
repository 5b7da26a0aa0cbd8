// Send-rate adaptation: the frame adapter's cursor over head and body, the
// strategy front's checks and what it hands the adaptation library (recorded
// by a fake policy), and paced sending through the interleaved channel over
// loopback with a stepped clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Transport/PLVMediaFrame.h"
#include "Corvalent/Transport/TransportChannelIndepent.h"
#include "Corvalent/Transport/TransportChannelInterleave.h"
#include "Corvalent/Transport/TransportStrategy.h"
#include "Ostrel/Time.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using Memory::TSharedPtr;

namespace {

// The capacity is one more than the byte count, so an empty string still asks for a one-byte
// frame. The frame's length comes from putBuffer and not from that capacity: 300 bytes put in give
// an adapter length of 300.
CMediaFrame bytesFrame(const std::string& bytes) {
    CMediaFrame f(static_cast<unsigned>(bytes.size() + 1), 0);
    f.putBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
    return f;
}

// Byte i is (i * 7 + seed) & 0xFF, so seed 1 starts 1, 8, 15. Since 7 is odd, no value repeats
// within 256 bytes, and a cursor that is off by a few positions reads a different byte. Two
// neighbouring seeds differ at each position, which keeps patterns of equal length apart.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

// The head goes into a Lumivo::CMediaFrame, the type handed to setExtHead, while bodies use the
// CMediaFrame of bytesFrame. Here the capacity equals the byte count exactly.
Lumivo::CMediaFrame headPacket(const std::string& bytes) {
    Lumivo::CMediaFrame h(static_cast<unsigned>(bytes.size()));
    h.putBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
    return h;
}

// Both times are derived from the one field, so moving now by 10'000 advances wall time and steady
// time together by 10 ms. The field is a plain integer with no lock, which fits tests that step
// the clock and run the library from a single thread; the worker-thread test below keeps the real
// clock.
class SteppedClock : public Ostrel::IClockSource {
public:
    int64_t now = 1'000'000'000;
    int64_t realtimeMicros() override { return 1'700'000'000'000'000 + now; }
    int64_t steadyMicros() override { return now; }
};

// The time source is a pointer to this object's own member, so it has to be withdrawn before the
// member dies; the destructor body runs before members are destroyed, which gives that order.
// Tests declare the scope first, so it is torn down last, after the strategies and channels that
// may still ask for the time.
struct ClockScope {
    SteppedClock clock;
    ClockScope() { Ostrel::CTime::setClockSource(&clock); }
    ~ClockScope() { Ostrel::CTime::setClockSource(nullptr); }
};

} // namespace

// ---- the adapter ----

TEST(PlvFrameAdapter, CursorWalksHeadThenBody) {
    const std::string head = pattern(12, 1), body = pattern(1000, 2);
    CMediaFrame f = bytesFrame(body);
    f.setExtHead(headPacket(head));
    CPLVMediaFrameImpl a(f);
    ASSERT_EQ(a.length(), 1012);
    struct Step {
        int delta, position, left;
    };
    // Each row is the delta passed, the position expected back and the bytes left in the current
    // piece. With 12 head bytes, position 5 leaves 12 - 5 = 7. At exactly 12 the cursor already
    // belongs to the body, so 1000 are left and not 0. From 1012 a further step of 5 stays at
    // 1012: the cursor stops at the total length.
    const Step steps[] = {
        {0, 0, 12}, {5, 5, 7}, {7, 12, 1000}, {999, 1011, 1}, {1, 1012, 0}, {5, 1012, 0}, {0, 1012, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(a.seek(s.delta), s.position) << s.delta;
        EXPECT_EQ(a.getBufferLeftlen(), s.left) << s.position;
        // Head bytes are compared by value, body bytes by address: the pointer check shows that
        // the adapter reads the frame's own memory and made no copy. At 1012 nothing is left, so
        // the pointer is not looked at.
        if (s.position < 12) {
            EXPECT_EQ(*a.buffer(), static_cast<unsigned char>(head[s.position]));
        } else if (s.position < 1012) {
            EXPECT_EQ(a.buffer(), f.getBuffer() + (s.position - 12));
        }
    }
}

TEST(PlvFrameAdapter, FrameWithoutHeadAndFieldMapping) {
    CMediaFrame f = bytesFrame(pattern(300, 3));
    f.setChannel(2);
    f.setPts(4444, 0);
    f.setUtc(1500.75);
    CPLVMediaFrameImpl a(f);
    EXPECT_EQ(a.length(), 300);
    for (int p : {0, 100, 299}) {
        // A seek is relative, so the wanted absolute position is turned into a delta using
        // seek(0), which reports the cursor without moving it. Going from 100 to 299 passes 199.
        a.seek(p - a.seek(0));
        EXPECT_EQ(a.getBufferLeftlen(), 300 - p);
        EXPECT_EQ(a.buffer(), f.getBuffer() + p);
    }
    // The adapter's channel lands in the frame's transport channel; the frame's own channel, set
    // to 2 above, must survive. The two numbers are kept apart.
    a.setChannel(4);
    EXPECT_EQ(a.getMediaFrame().getTransportChannel(), 4u);
    EXPECT_EQ(a.getMediaFrame().getChannel(), 2);
    // The adapter holds its own time stamp. Setting it to 99 must leave the frame's stamp at index
    // 0 at 4444, because the push time written there later would otherwise overwrite media time.
    a.setPts(99);
    EXPECT_EQ(a.getPts(), 99u);
    EXPECT_EQ(a.getMediaFrame().getPts(0), 4444u);
    // The frame's 1500.75 is read through an integer, so the fraction is cut and not rounded up.
    EXPECT_EQ(a.getUtc(), 1500u);
    a.setLevel(3);
    EXPECT_EQ(a.getMediaFrame().getLevel(), 3);
    // A copy shares the frame's bytes and keeps its own cursor.
    CPLVMediaFrameImpl b(a);
    // The loop leaves the first cursor at 299 of 300 bytes, so a step of 10 runs into the end. The
    // distance expected between the two pointers is therefore taken from the two cursors instead
    // of being written as 10.
    b.seek(10);
    EXPECT_EQ(b.buffer(), a.buffer() + (b.seek(0) - a.seek(0)));
}

// ---- the front, with a policy that records what it is told ----

namespace {

// Calls are kept as text in order, so one vector comparison checks which calls came, how often and
// in what sequence. The mutex covers that list alone; the last* fields and the user record are
// written outside it and are read on the same thread once the call that set them has returned.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> calls;
    Pelvanor::PLVConfig lastConfig{};
    int lastLevel = -1;
    uint64_t lastPts = 0;
    Pelvanor::UserInfo user{};
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(s);
    }
};
// The factory is a plain function without a context argument, so the record is reached through
// this pointer. It is set only between SetUp and TearDown, and the fake policy uses it unchecked:
// a strategy must be gone before TearDown, which holds for locals of a test body.
Recorded* g_rec = nullptr;

// The fake answers success and never hands out a frame, since front returns false. That confines
// these tests to what the strategy passes down, with no sending going on beside them.
class FakePolicy : public Pelvanor::IPLVPolicy {
public:
    void setPushFrameProc(PushFrameProc) override { g_rec->add("setPushFrameProc"); }
    int pushFrame(TSharedPtr<Pelvanor::IMediaFrame>& f) override {
        // Level and time are copied at the moment of the call, because the frame object is shared
        // and the tests push the same one again with other values.
        g_rec->lastLevel = f->getLevel();
        g_rec->lastPts = f->getPts();
        g_rec->add("pushFrame");
        return 0;
    }
    void setBandWidthProc(BandWidthProc) override { g_rec->add("setBandWidthProc"); }
    int config(const Pelvanor::PLVConfig& c) override {
        g_rec->lastConfig = c;
        g_rec->add("config");
        return 0;
    }
    void setUserData(const void*) override { g_rec->add("setUserData"); }
    const void* getUserData() override { return this; }
    void selectAlgorithm(int a) override { g_rec->add("selectAlgorithm " + std::to_string(a)); }
    void selectAlgorithm(int a, int o, const void* p, int n) override {
        int v = 0;
        // The option value is read only if its size is 4; any other size is recorded as 0. The
        // text "selectAlgorithm 32,1,2" thus means algorithm 32, option 1 and a four-byte value of
        // 2.
        if (n == 4) std::memcpy(&v, p, 4);
        g_rec->add("selectAlgorithm " + std::to_string(a) + "," + std::to_string(o) + "," + std::to_string(v));
    }
    void setFrameShieldLevel(int l) override { g_rec->add("setFrameShieldLevel " + std::to_string(l)); }
    void resetBuffer() override { g_rec->add("resetBuffer"); }
    int setBufferStrategy(int s) override { return s; }
    int frameSize(int) override { return 0; }
    bool front(TSharedPtr<Pelvanor::IMediaFrame>&) override { return false; }
    void pop() override {}
    int burstBytes() override { return 8192; }
};

TSharedPtr<Pelvanor::IPLVPolicy> makeFake(const Pelvanor::UserInfo& u, TSharedPtr<Pelvanor::IEncodeConfig> e) {
    g_rec->user = u;
    // The two texts make the configuration's presence part of the call list: a test that expects
    // "create" fails if the strategy passes an empty pointer.
    g_rec->add(e ? "create" : "create without config");
    return TSharedPtr<Pelvanor::IPLVPolicy>(new FakePolicy);
}

// Each test gets a new fixture object and with it an empty record. The record pointer is set
// before the factory is installed and cleared after the factory is withdrawn, so the factory can't
// run while the pointer is null.
class StrategyFront : public ::testing::Test {
protected:
    void SetUp() override {
        g_rec = &rec;
        Pelvanor::IPLVPolicy::setFactory(&makeFake);
    }
    void TearDown() override {
        Pelvanor::IPLVPolicy::setFactory(nullptr);
        g_rec = nullptr;
    }
    Recorded rec;
};

} // namespace

TEST_F(StrategyFront, EveryCallRefusedBeforeInit) {
    corvalent_test::LogCapture log;
    CTransportStrategy s;
    TSharedPtr<Pelvanor::IMediaFrame> f;
    ConfigStreamSendStrategy cfg;
    CTransportStrategy::ChannelPolicy policy;
    struct Case {
        const char* name;
        int result;
    };
    // The calls are made while the table is being built, in the order written, so all of them have
    // run before the first check. The names are spelled as the log writes them, which is why
    // "Start" and "resetbuffer" differ from or match the method names as they do.
    const Case cases[] = {
        {"setPushFrameProc", s.setPushFrameProc(CTransportStrategy::PushFrameProc())},
        {"pushFrame", s.pushFrame(f)},
        {"setFrameCallback", s.setFrameCallback(CTransportStrategy::FrameCallback())},
        {"setChannelStrategy", s.setChannelStrategy(Pelvanor::ChannelInfo{})},
        {"setChannelStrategy", s.setChannelStrategy(policy)},
        {"setTransStrategy", s.setTransStrategy(cfg)},
        {"setUserData", s.setUserData(&cfg)},
        {"setAlgorithm", s.setAlgorithm(1)},
        {"setFrameShieldLevel", s.setFrameShieldLevel(1)},
        {"Start", s.start()},
        {"Pause", s.pause()},
        {"close", s.close()},
        {"resetbuffer", s.resetbuffer()},
        {"attachSock", s.attachSock(nullptr, 0)},
        {"getTransStrategy", s.getTransStrategy()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.name;
        // The log line proves that the -1 comes from the lack of an init and not from a check of
        // the empty arguments. At least one is asked for, not exactly one, because both forms of
        // setChannelStrategy log under the same name.
        EXPECT_GE(log.countContaining(std::string("CTransportStrategy::") + c.name + ">>> not initialized."), 1u) << c.name;
    }
    EXPECT_EQ(s.getUserData(), nullptr);
    EXPECT_EQ(s.frameSize(0), -1);
    EXPECT_EQ(s.setBufferStrategy(1), -1);
    // An empty list shows that neither the factory nor a policy was reached by any of these calls.
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(StrategyFront, InitBuildsPolicyAndConfiguresThePreset) {
    CTransportStrategy a, b;
    CTransportStrategy::InitInfo info;
    ASSERT_EQ(a.init(info), 0);
    // The number has to be saved here, because the next init overwrites the recorded user.
    const uint32_t first = rec.user.userId;
    EXPECT_EQ(rec.user.userKind, 1u);
    ASSERT_EQ(b.init(info), 0);
    EXPECT_EQ(rec.user.userId, first + 1);  // one number per init
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"create", "config", "create", "config"}));
    EXPECT_EQ(rec.lastConfig.flags, Pelvanor::g_configDefault.flags);
    EXPECT_EQ(rec.lastConfig.burstBytes, 8192);
    EXPECT_EQ(a.getTransStrategy(), 1);
    // A caller's user record is used whole.
    Pelvanor::UserInfo mine{};
    mine.userId = 777;
    // A value deep in the reserved words is set as well as the id, so a strategy that copied only
    // the leading fields would be caught.
    mine.reserved[4] = 9;
    CTransportStrategy c;
    ASSERT_EQ(c.init(info, &mine), 0);
    EXPECT_EQ(rec.user.userId, 777u);
    EXPECT_EQ(rec.user.reserved[4], 9u);
}

TEST_F(StrategyFront, SendStrategyPresetsTable) {
    CTransportStrategy s;
    CTransportStrategy::InitInfo info;
    ASSERT_EQ(s.init(info), 0);
    struct Case {
        int option, policy, w2, w3, w4;
        int keptOption;  // what the record and the front keep
        Pelvanor::PLVConfig expect;
    };
    const Pelvanor::PLVConfig& d = Pelvanor::g_configDefault;
    const Pelvanor::PLVConfig& fl = Pelvanor::g_configFluency;
    const Pelvanor::PLVConfig& rt = Pelvanor::g_configRealtime;
    const Pelvanor::PLVConfig& q = Pelvanor::g_configQuality;
    // Options 7 and 0 are outside 1 to 5 and fall back to option 1. For 1 to 4 the policy is OR-ed
    // into the preset's flags and word3 replaces the burst size, while word2 and word4 are
    // ignored: the 5 and 6 in the row for option 3 appear nowhere in its result. Option 5 uses no
    // preset and takes policy, word2, word3 and word4 straight as 11, 12, 13, 14.
    const Case cases[] = {
        {7, 0, 0, 8192, 0, 1, {d.flags, d.param, 8192, d.param3, {}}},
        {0, 2, 0, 100, 0, 1, {d.flags | 2, d.param, 100, d.param3, {}}},
        {2, 4, 0, 4096, 0, 2, {fl.flags | 4, fl.param, 4096, fl.param3, {}}},
        {3, 1, 5, 2000, 6, 3, {rt.flags | 1, rt.param, 2000, rt.param3, {}}},
        {4, 0, 0, 9000, 0, 4, {q.flags, q.param, 9000, q.param3, {}}},
        {5, 11, 12, 13, 14, 5, {11, 12, 13, 14, {}}},
    };
    // All rows run on one strategy, so a preset must be applied afresh each time; flags left over
    // from an earlier row would show up in the next.
    for (const Case& c : cases) {
        ConfigStreamSendStrategy cfg;
        cfg.optionStrategy = c.option;
        cfg.policy = c.policy;
        cfg.word2 = c.w2;
        cfg.word3 = c.w3;
        cfg.word4 = c.w4;
        EXPECT_EQ(s.setTransStrategy(cfg), 0) << c.option;
        // The caller's record is corrected in place: passing 7 leaves 1 in it.
        EXPECT_EQ(cfg.optionStrategy, c.keptOption) << c.option;
        EXPECT_EQ(s.getTransStrategy(), c.keptOption);
        EXPECT_EQ(rec.lastConfig.flags, c.expect.flags) << c.option;
        EXPECT_EQ(rec.lastConfig.param, c.expect.param) << c.option;
        EXPECT_EQ(rec.lastConfig.burstBytes, c.expect.burstBytes) << c.option;
        EXPECT_EQ(rec.lastConfig.param3, c.expect.param3) << c.option;
    }
}

TEST_F(StrategyFront, PushOnlyWhileStartedWithLevelAndPushTime) {
    ClockScope clock;
    corvalent_test::LogCapture log;
    CTransportStrategy s;
    CTransportStrategy::InitInfo info;
    ASSERT_EQ(s.init(info), 0);
    TSharedPtr<Pelvanor::IMediaFrame> f(new CPLVMediaFrameImpl(bytesFrame("abcdef")));
    // A push before the first start is refused with a log line, unlike the push after pause
    // further down, which is refused silently.
    EXPECT_EQ(s.pushFrame(f), -1);
    EXPECT_EQ(log.countContaining("channel is not start"), 1u);
    EXPECT_EQ(s.pause(), -1);  // not started
    ASSERT_EQ(s.start(), 0);
    EXPECT_EQ(s.setPushFrameProc(CTransportStrategy::PushFrameProc()), -1);  // refused while started
    // Time moves on 5 ms after init and start, so the recorded stamp can only match if it was
    // taken at the push itself.
    clock.clock.now += 5'000;
    // Level 0 is raised to 1 on the way to the policy; the 3 set below passes unchanged.
    f->setLevel(0);
    EXPECT_EQ(s.pushFrame(f), 0);
    EXPECT_EQ(rec.lastLevel, 1);
    EXPECT_EQ(rec.lastPts, Ostrel::CTime::getCurrentMilliSecond());
    f->setLevel(3);
    EXPECT_EQ(s.pushFrame(f), 0);
    EXPECT_EQ(rec.lastLevel, 3);
    ASSERT_EQ(s.pause(), 0);
    // The earlier lines are dropped so that the count of zero speaks for the paused push alone.
    log.clear();
    EXPECT_EQ(s.pushFrame(f), -1);
    EXPECT_EQ(log.count(), 0u);  // paused: quiet refusal
    // The same call was refused while started; a pause is enough to allow it again, without a
    // close.
    EXPECT_EQ(s.setPushFrameProc(CTransportStrategy::PushFrameProc()), 0);
    ASSERT_EQ(s.start(), 0);
    EXPECT_EQ(s.pushFrame(f), 0);
    EXPECT_EQ(s.close(), 0);
}

TEST_F(StrategyFront, ParameterChecksAndWhatThePolicyIsTold) {
    corvalent_test::LogCapture log;
    CTransportStrategy s;
    CTransportStrategy::InitInfo info;
    ASSERT_EQ(s.init(info), 0);
    // Init has already left "create" and "config" in the list; clearing it lets the comparison
    // below cover only the setters.
    rec.calls.clear();
    // Algorithm 32 is the special case: it reaches the policy through the long form with option 1
    // and value 2, whereas 5 goes through the plain form.
    EXPECT_EQ(s.setAlgorithm(32), 0);
    EXPECT_EQ(s.setAlgorithm(5), 0);
    EXPECT_EQ(s.setAlgorithm(-1), -1);
    EXPECT_EQ(s.setFrameShieldLevel(0), -1);
    EXPECT_EQ(s.setFrameShieldLevel(2), 0);
    EXPECT_EQ(s.setUserData(nullptr), -1);
    EXPECT_EQ(s.setUserData(&info), 0);
    EXPECT_EQ(s.resetbuffer(), 0);
    EXPECT_EQ(s.setBufferStrategy(3), 3);  // the policy's own answer
    // Refused values leave no entry, so -1, level 0 and the null user data were stopped before the
    // policy. The buffer strategy is absent because the fake does not record it.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"selectAlgorithm 32,1,2", "selectAlgorithm 5", "setFrameShieldLevel 2",
                                                   "setUserData", "resetBuffer"}));
    EXPECT_EQ(log.countContaining("setAlgorithm>>> invalid parameter"), 1u);
    EXPECT_EQ(log.countContaining("setFrameShieldLevel>>> invalid parameter"), 1u);
    EXPECT_EQ(log.countContaining("setUserData>>> invalid parameter"), 1u);
}

TEST_F(StrategyFront, ChannelPolicyAndSockets) {
    corvalent_test::LogCapture log;
    CTransportStrategy s;
    CTransportStrategy::InitInfo info;
    ASSERT_EQ(s.init(info), 0);
    // The stand-in's stream channel refuses a negative bitrate: policy 2 makes it 0, policy 1 passes it on.
    struct Case {
        int policy, bitrate, result;
    };
    for (const Case& c : {Case{2, -5, 0}, Case{1, -5, -1}, Case{1, 800, 0}, Case{2, 800, 0}, Case{9, -5, 0}}) {
        CTransportStrategy::ChannelPolicy p;
        p.policy = c.policy;
        p.bitrate = c.bitrate;
        EXPECT_EQ(s.setChannelStrategy(p), c.result) << c.policy << " " << c.bitrate;
    }
    // Exactly one line for five rows: only policy 2 with -5 replaced the bitrate. Policy 9 with -5
    // also returned 0, but without this replacement.
    EXPECT_EQ(log.countContaining("invalid bitrate -5, set be zero"), 1u);

    // Both refusals come from the arguments: 17 entries are too many even with a valid array, and
    // a null array is refused with a count of 1.
    std::vector<TSharedPtr<Quorvane::CSock>> socks(17);
    EXPECT_EQ(s.attachSock(socks.data(), 17), -1);
    EXPECT_EQ(s.attachSock(nullptr, 1), -1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(fd, 0);
    socks[0].reset(new Quorvane::CSockDgram());
    ASSERT_EQ(socks[0]->Attach(fd), 0);
    log.clear();
    EXPECT_EQ(s.attachSock(socks.data(), 2), 0);
    EXPECT_EQ(log.countContaining("attachSock, sockfd[0]: " + std::to_string(fd)), 1u);
    // The second entry is an empty pointer. It doesn't fail the call; it is logged with handle 0
    // next to the real one.
    EXPECT_EQ(log.countContaining("attachSock, sockfd[1]: 0"), 1u);
}

// ---- paced sending through the interleaved channel ----

namespace {

// Channels come from create() and are given back through destroy(), so unique_ptr needs this in
// place of a plain delete.
struct ChannelDeleter {
    void operator()(CTransportChannelInterleave* c) const {
        if (c) c->destroy();
    }
};
using ChannelPtr = std::unique_ptr<CTransportChannelInterleave, ChannelDeleter>;

// Each packet is '$', the channel, a 16-bit length with the high byte first, then the payload, so
// len must stay below 65536. A length of 600 is written as 0x02 0x58, and three such packets make
// 3 * 604 = 1812 bytes. Frame number and packet index shift the payload, so swapped or repeated
// packets show.
std::string dollarUnit(int channel, uint32_t frameNo, int packets, size_t len) {
    std::string u;
    for (int p = 0; p < packets; ++p) {
        u.push_back('$');
        u.push_back(static_cast<char>(channel));
        u.push_back(static_cast<char>(len >> 8));
        u.push_back(static_cast<char>(len & 0xFF));
        for (size_t i = 0; i < len; ++i) u.push_back(static_cast<char>((frameNo * 131 + p * 17 + i) & 0xFF));
    }
    return u;
}

// Drains what has arrived and returns without waiting; end of stream and errors end the loop just
// like an empty socket. An empty result therefore says only that nothing is there yet.
std::string readNow(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Until the hand-over in open() the strategy belongs to this struct, afterwards to the channel.
// The same goes for the server socket, and both fields are reset at the moment ownership moves.
struct PacedChannel {
    corvalent_test::LoopbackPair pair = corvalent_test::makeLoopbackPair();
    ChannelPtr channel{CTransportChannelInterleave::create()};
    CTransportStrategy* strategy = new CTransportStrategy;

    // bitrate in kbit/s; 0 leaves the channel unpaced.
    bool open(int bitrate) {
        CTransportStrategy::InitInfo info;
        if (!channel || strategy->init(info) != 0) return false;
        if (bitrate > 0) {
            CTransportStrategy::ChannelPolicy p;
            p.policy = 2;
            p.bitrate = bitrate;
            if (strategy->setChannelStrategy(p) != 0) return false;
        }
        if (channel->setInterleaveChannelSock(pair.server, true) != 0) return false;
        pair.server = -1;  // the channel closes it
        if (channel->addInterleaveChannel(0) != 0) return false;
        CTransportStrategy* s = strategy;
        // Cleared so that the destructor's delete gets a null pointer and the strategy isn't freed
        // a second time by the channel.
        strategy = nullptr;
        return channel->setTransStrategyProcessor(s) == 0;  // owned by the channel from here
    }
    // The channel goes before the client socket is closed, so it never works on a connection whose
    // other end has already gone. After a failed open() the strategy may still be held here and is
    // deleted.
    ~PacedChannel() {
        delete strategy;
        channel.reset();
        corvalent_test::closePair(pair);
    }
};

} // namespace

TEST(StrategyThroughInterleavedChannel, GrantsFollowTheRateAndBytesArriveWhole) {
    ClockScope clock;
    PacedChannel pc;
    ASSERT_TRUE(pc.open(800));  // 800 kbit/s: 1000 bytes per 10 ms
    Pelvanor::CAssistance::runOnce();  // starts the bucket
    std::string sent;
    for (uint32_t n = 0; n < 12; ++n) {
        // The units grow from 1812 bytes at n = 0 to 2241 at n = 11, all larger than one 1000-byte
        // grant, so each frame has to be continued over several grants.
        const std::string unit = dollarUnit(0, n, 3, 600 + n * 13);
        CMediaFrame f = bytesFrame(unit);
        f.setType(n % 4 == 0 ? 'I' : 'P');
        // Success here means the frame was queued; the empty read after the loop shows that
        // nothing has been written.
        ASSERT_EQ(pc.channel->sendMedia(f, 0, 1), 0);
        sent += unit;
    }
    EXPECT_EQ(readNow(pc.pair.client), "");  // nothing leaves without a grant
    std::string got;
    int steps = 0;
    // The step limit ends the loop if grants deliver nothing.
    while (got.size() < sent.size() && steps < 1000) {
        clock.clock.now += 10'000;
        Pelvanor::CAssistance::runOnce();
        const std::string step = corvalent_test::readFor(pc.pair.client, std::min<size_t>(1000, sent.size() - got.size()), 2000);
        ASSERT_EQ(step.size(), std::min<size_t>(1000, sent.size() - got.size())) << "step " << steps;
        // The read before this took exactly the grant, so any byte found now was sent beyond the
        // rate.
        EXPECT_EQ(readNow(pc.pair.client), "") << "more than the grant in step " << steps;
        got += step;
        ++steps;
    }
    EXPECT_EQ(got, sent);
    // The twelve units add up to 24318 bytes, so the rounded-up division gives 25 steps: 24 full
    // grants and a last one of 318 bytes.
    EXPECT_EQ(steps, static_cast<int>((sent.size() + 999) / 1000));
}

TEST(StrategyThroughInterleavedChannel, HeadAndBodyLeaveAcrossGrants) {
    ClockScope clock;
    PacedChannel pc;
    ASSERT_TRUE(pc.open(80));  // 100 bytes per 10 ms
    Pelvanor::CAssistance::runOnce();
    const std::string head = dollarUnit(0, 1, 1, 56);  // 60 bytes
    const std::string body = dollarUnit(0, 2, 2, 246);  // 500 bytes
    CMediaFrame f = bytesFrame(body);
    f.setExtHead(headPacket(head));
    ASSERT_EQ(pc.channel->sendMedia(f, 0, 1), 0);
    std::string got;
    // The first grant covers the 60 head bytes and the first 40 of the body, so it crosses the
    // border between the two buffers. Five grants bring 500 bytes and the sixth the last 60 of
    // 560.
    for (int i = 0; i < 6; ++i) {
        clock.clock.now += 10'000;
        Pelvanor::CAssistance::runOnce();
        got += corvalent_test::readFor(pc.pair.client, std::min<size_t>(100, 560 - got.size()), 2000);
        EXPECT_EQ(got.size(), static_cast<size_t>(std::min(100 * (i + 1), 560))) << i;
    }
    EXPECT_EQ(got, head + body);
}

TEST(StrategyThroughInterleavedChannel, CommandWaitsForAPartlyWrittenFrame) {
    ClockScope clock;
    PacedChannel pc;
    ASSERT_TRUE(pc.open(80));  // 100 bytes per 10 ms
    Pelvanor::CAssistance::runOnce();
    const std::string unit = dollarUnit(0, 7, 2, 146);  // 300 bytes
    ASSERT_EQ(pc.channel->sendMedia(bytesFrame(unit), 0, 1), 0);
    clock.clock.now += 10'000;
    Pelvanor::CAssistance::runOnce();
    // Packets are 150 bytes each, so this grant ends inside the first one. A command written now
    // would be taken by the receiver as packet payload.
    std::string got = corvalent_test::readFor(pc.pair.client, 100, 2000);
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    // The full length is returned although the reply is only held back; the caller must not send
    // it again.
    ASSERT_EQ(pc.channel->sendCommand(bytesFrame(reply)), static_cast<int>(reply.size()));
    EXPECT_EQ(readNow(pc.pair.client), "");  // not inside the frame's packets
    for (int i = 0; i < 2; ++i) {
        clock.clock.now += 10'000;
        Pelvanor::CAssistance::runOnce();
    }
    // Two grants cover just the remaining 200 media bytes, yet the 28-byte reply is expected with
    // them: once the frame is complete, the command leaves without using up grant.
    got += corvalent_test::readFor(pc.pair.client, 200 + reply.size(), 2000);
    EXPECT_EQ(got, unit + reply);
}

TEST(StrategyThroughInterleavedChannel, BypassAndStrategySettings) {
    ClockScope clock;
    PacedChannel pc;
    // At 8 kbit/s a 10 ms grant is 10 bytes, and this test never runs the library's pass, so paced
    // media could not leave at all. Bytes arriving at the end can only come from the bypass.
    ASSERT_TRUE(pc.open(8));
    int algo = 32;
    EXPECT_EQ(pc.channel->setStrategy(0, &algo), 0);
    int buffer = 1;
    EXPECT_EQ(pc.channel->setStrategy(2, &buffer), 0);
    CTransportStrategy::ChannelPolicy p;
    p.policy = 1;
    // Policy 1 passes a negative bitrate on unchanged, which is what lets the refusal travel back
    // through the channel's setStrategy.
    p.bitrate = -1;
    EXPECT_EQ(pc.channel->setStrategy(3, &p), -1);  // the stream channel's refusal
    // A second strategy is refused and stays the host's.
    CTransportStrategy other;
    EXPECT_EQ(pc.channel->setTransStrategyProcessor(&other), -1);
    // Bypass: written at once, no grant needed.
    unsigned char one = 1;
    ASSERT_EQ(pc.channel->setStrategy(1, &one), 0);
    const std::string unit = dollarUnit(0, 5, 2, 300);
    ASSERT_EQ(pc.channel->sendMedia(bytesFrame(unit), 0, 1), 0);
    EXPECT_EQ(corvalent_test::readFor(pc.pair.client, unit.size(), 2000), unit);
}

TEST(StrategyThroughInterleavedChannel, WorkerThreadDeliversFromSeveralSenders) {
    ASSERT_EQ(CTransportStrategy::globalInit(16, 1, 0, 1), 0);
    EXPECT_EQ(CTransportStrategy::globalInit(16, 1, 0, 1), 0);  // already running
    EXPECT_TRUE(s_plv_thread_init);
    {
        PacedChannel pc;
        // Unpaced and without the stepped clock: here a worker thread drives the sending in real
        // time, and the test never runs the library's pass itself.
        ASSERT_TRUE(pc.open(0));
        std::atomic<size_t> total{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            // The sender number is captured by value because the loop variable changes while
            // threads start. Everything else is captured by reference and outlives the join below.
            senders.emplace_back([&, t] {
                for (uint32_t n = 0; n < 40; ++n) {
                    const std::string unit = dollarUnit(0, t * 1000 + n, 2, 200 + n);
                    if (pc.channel->sendMedia(bytesFrame(unit), 0, 1) == 0) total += unit.size();
                }
            });
        }
        for (auto& s : senders) s.join();
        // The total is final only after the join. It counts accepted units alone, so a refused one
        // would not stall this read but would show in the packet count.
        const std::string got = corvalent_test::readFor(pc.pair.client, total, 10000);
        ASSERT_EQ(got.size(), total.load());
        // Every '$' packet arrives whole: walk the stream.
        size_t i = 0, packets = 0;
        // Each step jumps 4 header bytes plus the length found there, so one torn or mixed packet
        // makes the next '$' check fail. The uint8_t casts keep length bytes of 0x80 and above
        // from being sign-extended. Three senders with 40 units of two packets give 240.
        while (i + 4 <= got.size()) {
            ASSERT_EQ(got[i], '$') << i;
            i += 4 + ((size_t(uint8_t(got[i + 2])) << 8) | uint8_t(got[i + 3]));
            ++packets;
        }
        EXPECT_EQ(i, got.size());
        EXPECT_EQ(packets, 240u);
    }
    // The channel went out of scope in the block above, so no strategy is left when the worker is
    // stopped.
    CTransportStrategy::globalDeInit();
    EXPECT_FALSE(s_plv_thread_init);
}

TEST(StrategyGlobal, BadWorkerSettingsRefused) {
    corvalent_test::LogCapture log;
    // Each of the three calls has a single zero and stops at a different stage: the last argument
    // fails the slots, the second the threads, the first the init. The flag checked at the end
    // shows that no failed attempt counts as running.
    EXPECT_EQ(CTransportStrategy::globalInit(16, 1, 0, 0), -1);
    EXPECT_EQ(log.countContaining("CAssistance::setSlot failed"), 1u);
    EXPECT_EQ(CTransportStrategy::globalInit(16, 0, 0, 10), -1);
    EXPECT_EQ(log.countContaining("CAssistance::setThread failed"), 1u);
    EXPECT_EQ(CTransportStrategy::globalInit(0, 1, 0, 10), -1);
    EXPECT_EQ(log.countContaining("CAssistance::init failed"), 1u);
    EXPECT_FALSE(s_plv_thread_init);
}

// ---- the independent channel: whole datagrams per grant ----

namespace {

struct IndDeleter {
    void operator()(CTransportChannelIndepent* c) const {
        if (c) c->destroy();
    }
};

// One Recv yields one datagram, so packet borders survive in the vector. The loop depends on Recv
// returning zero or less when nothing waits; a blocking socket would hang here.
std::vector<std::string> datagramsNow(Quorvane::CSockDgram& sock) {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
        const int n = sock.Recv(buf, sizeof buf);
        if (n <= 0) return out;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
}

} // namespace

TEST(StrategyThroughIndependentChannel, OnlyWholePacketsLeavePerGrant) {
    ClockScope clock;
    Quorvane::CSockDgram peer;
    ASSERT_EQ(peer.Open(Quorvane::CSockAddrStorage("127.0.0.1", 0)), 0);
    std::unique_ptr<CTransportChannelIndepent, IndDeleter> ch(CTransportChannelIndepent::create(0));
    ASSERT_TRUE(ch);
    auto* raw = new Quorvane::CSockDgram;
    ASSERT_EQ(raw->Open(Quorvane::CSockAddrStorage("127.0.0.1", 0)), 0);
    TSharedPtr<Quorvane::CSock> sock(raw);
    // Port 0 lets the system choose a free port, so the destination has to be read back from the
    // bound socket.
    const Quorvane::CSockAddrStorage to = peer.GetLocalAddr();
    ASSERT_EQ(ch->addDataChannel(sock, 2, to.ip().c_str(), to.port(), true), 0);
    CTransportStrategy* s = new CTransportStrategy;
    CTransportStrategy::InitInfo info;
    ASSERT_EQ(s->init(info), 0);
    CTransportStrategy::ChannelPolicy p;
    p.policy = 2;
    p.bitrate = 80;  // 100 bytes per 10 ms
    ASSERT_EQ(s->setChannelStrategy(p), 0);
    ASSERT_EQ(ch->setTransStrategyProcessor(s), 0);
    int algo = 3;
    EXPECT_EQ(ch->setStrategy(0, &algo), 0);
    // Starts at 1 so that the 0 found afterwards proves that getStrategy wrote its answer.
    unsigned char bypass = 1;
    EXPECT_EQ(ch->getStrategy(1, &bypass), 0);
    EXPECT_EQ(bypass, 0);

    // Three '$' packets of 40 payload bytes: 132 bytes in all.
    std::string unit;
    std::vector<std::string> payloads;
    for (int i = 0; i < 3; ++i) {
        payloads.push_back(pattern(40, 10 + i));
        // The explicit length of 4 is needed because the third byte is zero and would otherwise
        // end the string. The bytes are '$', channel 2 and the length 0x0028, which is 40. The
        // datagrams carry only the payload, without these four bytes.
        unit += std::string("$\x02\x00\x28", 4) + payloads.back();
    }
    Pelvanor::CAssistance::runOnce();
    ASSERT_EQ(ch->sendMedia(bytesFrame(unit), 2, 1), 0);
    EXPECT_TRUE(datagramsNow(peer).empty());  // nothing without a grant
    clock.clock.now += 10'000;
    Pelvanor::CAssistance::runOnce();
    std::vector<std::string> got;
    // Datagrams are collected across the retries, because each look at the socket removes what it
    // finds and the two may not arrive together.
    ASSERT_TRUE(corvalent_test::eventually([&] {
        for (auto& d : datagramsNow(peer)) got.push_back(d);
        return got.size() >= 2;
    }, 3000));
    // Two packets take 88 bytes of the unit and a third would need 132, so it waits although part
    // of the grant is unused. A datagram can't be split the way the interleaved stream can.
    EXPECT_EQ(got, std::vector<std::string>(payloads.begin(), payloads.begin() + 2));  // 100 bytes: two whole packets
    clock.clock.now += 10'000;
    Pelvanor::CAssistance::runOnce();
    ASSERT_TRUE(corvalent_test::eventually([&] {
        for (auto& d : datagramsNow(peer)) got.push_back(d);
        return got.size() >= 3;
    }, 3000));
    EXPECT_EQ(got, payloads);
}

TEST(StrategyLifetime, DeletingAStartedStrategyEndsItsGrants) {
    ClockScope clock;
    std::atomic<int> calls{0};
    // A local struct can't use the test's local variables, hence the pointer to the counter. The
    // sink stands outside the inner block, so the callback's target outlives the strategy that
    // calls it.
    struct Sink {
        std::atomic<int>* calls;
        int onFrame(TSharedPtr<Pelvanor::IMediaFrame>& f, int grant, bool, const Pelvanor::UserInfo&) {
            ++*calls;
            // Accepts a grant that fits the frame and answers -1 to one larger than the frame's
            // length.
            return grant <= f->length() ? grant : -1;
        }
    } sink{&calls};
    {
        CTransportStrategy s;
        CTransportStrategy::InitInfo info;
        ASSERT_EQ(s.init(info), 0);
        ASSERT_EQ(s.setFrameCallback(CTransportStrategy::FrameCallback(&sink, &Sink::onFrame)), 0);
        ASSERT_EQ(s.start(), 0);
        TSharedPtr<Pelvanor::IMediaFrame> f(new CPLVMediaFrameImpl(bytesFrame("0123456789")));
        ASSERT_EQ(s.pushFrame(f), 0);
        Pelvanor::CAssistance::runOnce();
        EXPECT_EQ(calls.load(), 1);
        TSharedPtr<Pelvanor::IMediaFrame> g(new CPLVMediaFrameImpl(bytesFrame("abc")));
        ASSERT_EQ(s.pushFrame(g), 0);
    }  // deleted while started, with a frame queued
    Pelvanor::CAssistance::runOnce();
    // The second frame was still queued when the strategy was deleted. The count staying at 1
    // shows that the pass afterwards neither delivers it nor calls into the deleted strategy.
    EXPECT_EQ(calls.load(), 1);
}
