// The RTP re-sorting window: the worked sequences (pass-through, hold and
// release, a number given up, late and duplicate packets, the out-of-range
// restart), and shuffled streams across the 16-bit wrap for window sizes that
// do and do not divide 65536, checked against a plain sort of what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Corvalent/Transport/RtpResort.h"
#include "Transport/RtpResort.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;

namespace {

ResortPacket rtp(uint16_t seq, unsigned int len = 20) {
    ResortPacket p;
    p.packet = CMediaFrame(len, CMediaFrame::packetMemory);
    p.packet.resize(len);
    unsigned char* b = p.packet.getBuffer();
    std::memset(b, 0, len);
    b[0] = 0x80;
    b[1] = 96;
    b[2] = static_cast<unsigned char>(seq >> 8);
    b[3] = static_cast<unsigned char>(seq);
    p.size = len;
    p.seq = 0;
    return p;
}

// Runs packets through the window as the UDP transport does; -1 marks a number given up.
struct Driver {
    explicit Driver(int n) : resort(CRtpResort::create(n)) {}
    ~Driver() { delete resort; }

    void feed(uint16_t seq) {
        ResortPacket p = rtp(seq);
        if (resort->checkPacket(p)) {
            out.push_back(seq);
            if (resort->held() > 0) drain(false);  // what waited behind it is in order now
            return;
        }
        int state = 1;
        resort->putPacket(p, state);
        if (state == 1) return;
        drain(state == 2);
    }
    void drain(bool flush) {
        ResortPacket o;
        while (resort->getPacket(o, flush)) {
            if (o.size == 0) {
                out.push_back(-1);
                continue;
            }
            uint16_t s = 0;
            ASSERT_TRUE(CRtpResort::sequenceOf(o, s));
            EXPECT_EQ(s, o.seq);
            out.push_back(s);
            o = ResortPacket();
        }
    }
    CRtpResort* resort;
    std::vector<int> out;
};

std::vector<int> seqs(std::initializer_list<int> l) { return std::vector<int>(l); }

} // namespace

TEST(RtpResort, WorkedSequences) {
    corvalent_test::LogCapture logs;
    {
        // Start: 100 fixes the expected number and waits; 102..106 make six held.
        Driver d(10);
        for (int s : {100, 102, 103, 104, 105, 106}) d.feed(static_cast<uint16_t>(s));
        EXPECT_EQ(d.out, seqs({100})) << "release stops at the missing 101 with five held";
        d.feed(107);
        EXPECT_EQ(d.out, seqs({100, -1, 102, 103, 104, 105, 106, 107})) << "101 given up with six held";
        // Running now: in-order packets pass straight through.
        d.feed(108);
        d.feed(109);
        EXPECT_EQ(d.out.back(), 109);
        // 111 waits; 110 passes and 111 leaves right behind it; then in order again.
        d.out.clear();
        for (int s : {111, 110, 112}) d.feed(static_cast<uint16_t>(s));
        EXPECT_EQ(d.out, seqs({110, 111, 112}));
        // A gap: 114..118 wait (five), 119 makes six: 113 is given up, the rest leave in order.
        d.out.clear();
        for (int s : {114, 115, 116, 117, 118}) d.feed(static_cast<uint16_t>(s));
        EXPECT_TRUE(d.out.empty());
        d.feed(119);
        EXPECT_EQ(d.out, seqs({-1, 114, 115, 116, 117, 118, 119}));
        // Late (5 behind) is dropped.
        d.out.clear();
        d.feed(115);
        EXPECT_TRUE(d.out.empty());
        EXPECT_GE(logs.countContaining("lost rtp pack happen"), 1u);
        // A held number arriving twice: the held one is kept, the copy dropped.
        d.feed(122);
        d.feed(122);
        EXPECT_EQ(d.resort->held(), 1);
        EXPECT_GE(logs.countContaining("drop current rtp pack"), 1u);
        // 10 past the expected 120 (beyond the ring): restart, the held packets flushed, then it.
        d.feed(130);
        EXPECT_EQ(d.out, seqs({122, 130}));
        EXPECT_GE(logs.countContaining("out of the resort ability"), 1u);
        EXPECT_EQ(d.resort->held(), 0);
        // The next packet fixes a new expected number.
        d.out.clear();
        d.feed(5000);
        EXPECT_EQ(d.resort->expected(), 5000);
    }
    EXPECT_EQ(CRtpResort::create(0), nullptr);
    EXPECT_EQ(CRtpResort::create(-3), nullptr);
    EXPECT_EQ(CRtpResort::create(CRtpResort::kMaxPackets + 1), nullptr);
}

TEST(RtpResort, RefusesPacketsWithoutAnRtpHeader) {
    Driver d(10);
    ResortPacket empty;
    int state = 1;
    EXPECT_FALSE(d.resort->putPacket(empty, state));
    EXPECT_EQ(state, 2);
    ResortPacket shortOne = rtp(7, 11);
    state = 1;
    EXPECT_FALSE(d.resort->putPacket(shortOne, state));
    EXPECT_EQ(state, 2);
    EXPECT_FALSE(d.resort->checkPacket(shortOne));
    ResortPacket lying = rtp(7, 12);
    lying.size = 4000;  // more than the frame holds
    state = 1;
    EXPECT_FALSE(d.resort->putPacket(lying, state));
}

// Shuffled within a small distance, across the wrap: the output is the input
// sorted, nothing lost, nothing twice, for every window size.
TEST(RtpResort, ShuffledAcrossTheWrapComesOutSorted) {
    struct Case {
        int n;
        uint16_t start;
        int count;
        int maxShift;
    };
    const Case cases[] = {
        {10, 65500, 200, 2}, {16, 65500, 300, 4}, {50, 65400, 600, 12},
        {10, 65530, 40, 1},  {50, 100, 400, 12},  {16, 0, 100, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N=" << c.n << " start=" << c.start);
        std::mt19937 rng(static_cast<unsigned>(c.n * 7919 + c.start));
        // Each packet is late by at most maxShift places: sort on index + a random delay.
        std::vector<std::pair<int, uint16_t>> keyed;
        for (int i = 0; i < c.count; ++i)
            keyed.emplace_back(i + static_cast<int>(rng() % (c.maxShift + 1)), static_cast<uint16_t>(c.start + i));
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const std::pair<int, uint16_t>& a, const std::pair<int, uint16_t>& b) { return a.first < b.first; });
        std::vector<uint16_t> sent;
        for (const auto& k : keyed) sent.push_back(k.second);
        Driver d(c.n);
        for (uint16_t s : sent) d.feed(s);
        d.drain(true);
        std::vector<int> got;
        for (int s : d.out)
            if (s >= 0) got.push_back(s);
        std::vector<int> want;
        for (int i = 0; i < c.count; ++i) want.push_back(static_cast<uint16_t>(c.start + i));
        EXPECT_EQ(got, want);
    }
}

// Exactly across the wrap, the worst place for a slot index that is seq mod N.
TEST(RtpResort, WrapWithAWindowThatDoesNotDivide65536) {
    for (int n : {10, 16, 50}) {
        SCOPED_TRACE(n);
        Driver d(n);
        for (int s = 65500; s < 65534; ++s) d.feed(static_cast<uint16_t>(s));
        // 65534 and 65535 swapped with 0 and 1.
        d.out.clear();
        for (int s : {0, 65534, 1, 65535, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                      23, 24, 25, 26, 27, 28, 29, 30})
            d.feed(static_cast<uint16_t>(s));
        d.drain(true);
        std::vector<int> want = {65534, 65535};
        for (int s = 0; s <= 30; ++s) want.push_back(s);
        std::vector<int> got;
        for (int s : d.out)
            if (s >= 0) got.push_back(s);
        EXPECT_EQ(got, want);
    }
}

TEST(RtpResort, DuplicatesAndLatePacketsNeverComeOutTwice) {
    for (int n : {10, 16, 50}) {
        SCOPED_TRACE(n);
        Driver d(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        std::vector<uint16_t> sent;
        for (int i = 0; i < 500; ++i) {
            const uint16_t s = static_cast<uint16_t>(65300 + i);
            sent.push_back(s);
            if (rng() % 5 == 0) sent.push_back(s);                                  // duplicate
            if (i > 3 && rng() % 7 == 0) sent.push_back(static_cast<uint16_t>(s - 3));  // late copy
        }
        for (uint16_t s : sent) d.feed(s);
        d.drain(true);
        std::vector<int> got;
        for (int s : d.out)
            if (s >= 0) got.push_back(s);
        // Strictly ascending in the extended sense: no number twice, none out of order.
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_EQ(static_cast<uint16_t>(got[i] - got[i - 1]), 1) << "at " << i;
        EXPECT_EQ(got.size(), 500u);
    }
}

TEST(RtpResort, ComponentFactory) {
    initCorvalentRtpResortComponent();
    int n = 50;
    auto r = Norvi::Component::createComponentObject<IRtpResort>(IRtpResort::interfaceName(), nullptr, &n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getVersion().name(), std::string("IRtpResort"));
    n = 0;
    auto none = Norvi::Component::createComponentObject<IRtpResort>(IRtpResort::interfaceName(), nullptr, &n);
    EXPECT_FALSE(none);
}
