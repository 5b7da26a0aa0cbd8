// The receiving side's loss tracker and re-orderer: scenario tables on a fake
// microsecond clock with the timers ticked by hand (re-ordering, duplicates,
// jumps, the wrap, key-frame classification per codec, foreign sources, NACK
// intervals by round-trip time, give-up and picture-loss requests), and real
// timers racing packets and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Protocol/NackSender.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Ostrel/Component.h"
#include "Ostrel/Timer.h"
#include "Util/ByteIO.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::FakeClock;
using corvalent_test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;
// Packets built without an explicit source carry this value, so the foreign-source tests only have
// to pass a different one.
constexpr uint32_t kSsrc = 0x11223344;

// Payload heads.
const Bytes kIdr{0x65, 0x88};
const Bytes kSps{0x67, 0x42};
// The low five bits give H.264 type 1, a non-IDR slice. H.265 takes its type from the six bits
// above the lowest: 0x41 >> 1 = 32, a video parameter set.
const Bytes kP{0x41, 0x9A};  // reads as an H.265 key type if taken for H.265
// 0x7C has type 28, FU-A. In the second byte 0x80 is the start bit and the low five bits are the
// fragmented type, so 0x85 starts an IDR slice and 0x05 continues one.
const Bytes kFuIdrStart{0x7C, 0x85, 0x00};
const Bytes kFuIdrMiddle{0x7C, 0x05, 0x00};
const Bytes kFuPStart{0x7C, 0x81, 0x00};
// The H.265 type is (first byte >> 1) & 0x3F: 0x26 gives 19, an IDR picture, and 0x02 gives 1, a
// trailing picture.
const Bytes kH265Idr{0x26, 0x01, 0x00};
const Bytes kH265Trail{0x02, 0x01, 0x00};

CMediaFrame frameOf(const Bytes& b) {
    CMediaFrame f(static_cast<unsigned>(b.size()), CMediaFrame::packetMemory);
    f.putBuffer(b.data(), static_cast<unsigned>(b.size()));
    return f;
}

// Builds the fixed 12-byte RTP header with no extension, padding or marker, then the payload. The
// timestamp is the same in each packet, so order and gaps can show only in the sequence number.
Bytes rtpBytes(uint16_t seq, const Bytes& payload, uint32_t ssrc = kSsrc) {
    Bytes p(12 + payload.size(), 0);
    p[0] = 0x80;
    p[1] = 96;
    storeBe16(p.data() + 2, seq);
    storeBe32(p.data() + 4, 90000u);
    storeBe32(p.data() + 8, ssrc);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

CMediaFrame rtp(uint16_t seq, const Bytes& payload, uint32_t ssrc = kSsrc) {
    return frameOf(rtpBytes(seq, payload, ssrc));
}

// Puts the four-byte RTSP interleaving prefix before the packet: '$', channel 0 and the big-endian
// length. A two-byte payload makes a 14-byte packet, so the length bytes are 0 and 14.
CMediaFrame interleaved(uint16_t seq, const Bytes& payload) {
    Bytes r = rtpBytes(seq, payload);
    Bytes b{'$', 0, static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
    b.insert(b.end(), r.begin(), r.end());
    return frameOf(b);
}

// Reads the sequence number in either framing. It sits at offset 2 of an RTP packet and at 4 + 2 =
// 6 behind the prefix. The first byte tells them apart, as these RTP packets start with 0x80 and
// '$' is 0x24.
int seqOf(const CMediaFrame& f) {
    const unsigned char* b = f.getBuffer();
    return b[0] == '$' ? loadBe16(b + 6) : loadBe16(b + 2);
}

// Records what the sender reports. The mutex matters in the threaded test, where real timers
// report events while other threads run; the hand-ticked tests would work without it.
struct Events {
    struct Event {
        int id;
        int length;
        uint32_t ssrc;
        std::set<unsigned short> seqs;
    };
    std::mutex mutex;
    std::vector<Event> list;
    void onEvent(int id, void* data, int length) {
        Event e{id, length, 0, {}};
        // The length is checked before the pointer is cast. An event with an unexpected size keeps
        // ssrc 0 and no numbers, which then fails the comparisons in the tests.
        if (id == 0 && length == static_cast<int>(sizeof(uint32_t))) e.ssrc = *static_cast<uint32_t*>(data);
        if (id == 1 && length == static_cast<int>(sizeof(NackEventInfo))) {
            const NackEventInfo* info = static_cast<NackEventInfo*>(data);
            e.ssrc = info->ssrc;
            // The set is copied into the event, so a test can look at it after the callback has
            // returned without touching the pointer it was given.
            e.seqs = info->seqs;
        }
        std::lock_guard<std::mutex> g(mutex);
        list.push_back(e);
    }
    // Empties the record by swapping it out under the lock, so a second call returns only events
    // that came after the first.
    std::vector<Event> take() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<Event> out;
        out.swap(list);
        return out;
    }
};

struct SenderDeleter {
    // The sender is released through its own destroy() and not with delete, so the smart pointer
    // needs this deleter.
    void operator()(CNackSender* s) const { s->destroy(); }
};
using SenderPtr = std::unique_ptr<CNackSender, SenderDeleter>;

// Fake clock, timers fired by hand, events recorded.
class NackSenderTest : public ::testing::Test {
protected:
    void SetUp() override { Ostrel::CTimer::setManualForTest(true); }
    // The sender goes first, while timers are still in manual mode; switching back before that
    // would leave a live sender whose timers were made for manual ticking.
    void TearDown() override {
        sender.reset();
        Ostrel::CTimer::setManualForTest(false);
    }
    void make(unsigned ssrc = 0, int maxList = 100, bool startTimer = true) {
        // The new sender is created before reset() destroys the one held so far, so a second
        // make() in one test has both alive for a moment.
        sender.reset(CNackSender::create(20, ssrc, maxList, startTimer));
        ASSERT_TRUE(sender);
        sender->registerEventProc(INackSender::EventProc(&events, &Events::onEvent));
    }
    // Drains the sender and returns the sequence numbers in output order. A later call shows only
    // what became ready since, which lets a test check the output in stages.
    std::vector<int> delivered() {
        std::list<CMediaFrame> out;
        EXPECT_EQ(sender->getPacket(out), 0);
        std::vector<int> seqs;
        for (const CMediaFrame& f : out) seqs.push_back(seqOf(f));
        return seqs;
    }
    // Moves the clock and ticks "nack_timer"; returns the numbers requested.
    std::set<unsigned short> tick(int64_t advanceMs) {
        // The clock has to move before the timer fires, since the tick judges the age of a gap and
        // the time since the last request by the current time.
        clock.advanceMs(advanceMs);
        EXPECT_EQ(Ostrel::CTimer::fireForTest("nack_timer"), 1);
        std::set<unsigned short> asked;
        // Numbers from several events are merged into one set. Anything but a NACK fails here, so
        // tests that expect a key-frame request fire the timer themselves and read the events
        // directly.
        for (const Events::Event& e : events.take()) {
            EXPECT_EQ(e.id, 1);
            EXPECT_EQ(e.ssrc, kSsrc);
            asked.insert(e.seqs.begin(), e.seqs.end());
        }
        return asked;
    }

    FakeClock clock;
    Events events;
    // Declared after events, so it is destroyed before the recorder whose address it was given,
    // even if TearDown did not reset it.
    SenderPtr sender;
};

struct Step {
    uint16_t seq;
    const Bytes* payload;
    // Expected return of putPacket: -1 for a refused packet, 0 for one that makes nothing ready,
    // otherwise the number of packets that became ready. In 10, 11, 13, 12 the last call gives 2,
    // for 12 and the held 13.
    int result;
};
struct OrderCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> delivered;
    std::set<unsigned short> nacked;  // asked for by a tick after the steps
};

TEST_F(NackSenderTest, OrderScenarios) {
    const std::vector<OrderCase> cases = {
        {"in order", {{10, &kIdr, 1}, {11, &kP, 1}, {12, &kP, 1}}, {10, 11, 12}, {}},
        {"reorder 10 11 13 12", {{10, &kIdr, 1}, {11, &kP, 1}, {13, &kP, 0}, {12, &kP, 2}}, {10, 11, 12, 13}, {}},
        {"duplicate delivered", {{10, &kIdr, 1}, {11, &kP, 1}, {11, &kP, -1}, {12, &kP, 1}}, {10, 11, 12}, {}},
        {"duplicate held", {{10, &kIdr, 1}, {12, &kP, 0}, {12, &kP, 0}, {11, &kP, 2}}, {10, 11, 12}, {}},
        {"jump", {{10, &kIdr, 1}, {20, &kP, 0}, {21, &kP, 0}}, {10}, {11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"wrap", {{65534, &kIdr, 1}, {65535, &kP, 1}, {1, &kP, 0}, {0, &kP, 2}, {2, &kP, 1}},
         {65534, 65535, 0, 1, 2}, {}},
        {"gap across the wrap", {{65533, &kIdr, 1}, {1, &kP, 0}}, {65533}, {65534, 65535, 0}},
        {"late packet fills the gap", {{10, &kIdr, 1}, {13, &kP, 0}, {12, &kP, 0}, {11, &kP, 3}}, {10, 11, 12, 13}, {}},
        {"old after delivery", {{100, &kIdr, 1}, {101, &kP, 1}, {50, &kP, -1}}, {100, 101}, {}},
        {"parameter set starts", {{7, &kSps, 1}, {8, &kIdr, 1}, {9, &kP, 1}}, {7, 8, 9}, {}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        for (const Step& s : c.steps) EXPECT_EQ(sender->putPacket(rtp(s.seq, *s.payload)), s.result) << s.seq;
        EXPECT_EQ(delivered(), c.delivered);
        // 15 ms is past the minimum wait, so a gap still open is asked for on this first tick. In
        // the jump case 20 and 21 are held and 11 to 19 are requested; where the gap closed the
        // set is empty.
        EXPECT_EQ(tick(15), c.nacked);
        sender.reset();
        // Leftover events are dropped so that they can't be counted for the next case, which
        // shares the same recorder.
        events.take();
    }
}

TEST_F(NackSenderTest, InterleavedPacketsAndShortFramesRefused) {
    make();
    EXPECT_EQ(sender->putPacket(interleaved(5, kIdr)), 1);
    EXPECT_EQ(sender->putPacket(interleaved(6, kP)), 1);
    EXPECT_EQ(delivered(), (std::vector<int>{5, 6}));
    // The prefix promises 12 bytes but a single one follows.
    EXPECT_EQ(sender->putPacket(frameOf({'$', 0, 0, 12, 0x80})), -1);
    // Four bytes reach as far as the sequence number but fall short of the 12-byte header.
    EXPECT_EQ(sender->putPacket(frameOf({0x80, 96, 0, 7})), -1);
    EXPECT_EQ(sender->putPacket(CMediaFrame()), -1);
    // An extension longer than the packet.
    Bytes bad = rtpBytes(7, kP);
    // Sets the extension bit, 0x80 to 0x90. The extension's own header takes four bytes after the
    // fixed one, and this payload has two.
    bad[0] |= 0x10;
    EXPECT_EQ(sender->putPacket(frameOf(bad)), -1);
}

struct KeyCase {
    const char* name;
    CNackSender::Codec codec;
    const Bytes* first;
    int result;                       // of the first packet
    std::set<unsigned short> nacked;  // asked for by the first tick
};

TEST_F(NackSenderTest, KeyFrameClassificationFollowsTheCodec) {
    const std::vector<KeyCase> cases = {
        {"H.264 P slice 0x41 is no key frame", CNackSender::codecH264, &kP, -1, {}},
        {"H.264 IDR", CNackSender::codecH264, &kIdr, 1, {}},
        {"H.264 FU-A IDR start", CNackSender::codecH264, &kFuIdrStart, 1, {}},
        {"H.264 FU-A P start", CNackSender::codecH264, &kFuPStart, -1, {}},
        // Key without its head: the five packets before it are asked for.
        {"H.264 FU-A IDR middle", CNackSender::codecH264, &kFuIdrMiddle, 0, {95, 96, 97, 98, 99}},
        {"H.265 IDR", CNackSender::codecH265, &kH265Idr, 1, {}},
        {"H.265 trailing picture", CNackSender::codecH265, &kH265Trail, -1, {}},
        {"H.264 IDR on an H.265 stream", CNackSender::codecH265, &kIdr, -1, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // Must come before the first packet, because that packet is classified at once: the same
        // bytes 0x65 are an IDR slice in H.264 but type 50 in H.265, which starts nothing.
        sender->setCodec(c.codec);
        EXPECT_EQ(sender->putPacket(rtp(100, *c.first)), c.result);
        EXPECT_EQ(tick(15), c.nacked);
        sender.reset();
        events.take();
    }
}

// While the head of a key frame is missing, each of its later packets must not
// ask again for numbers already asked for (resetting their counts would keep
// them alive for ever) nor for packets already held.
TEST_F(NackSenderTest, MissedKeyHeadAskedForOnce) {
    make();
    EXPECT_EQ(sender->putPacket(rtp(100, kFuIdrMiddle)), 0);
    EXPECT_EQ(sender->putPacket(rtp(101, kFuIdrMiddle)), 0);
    EXPECT_EQ(sender->putPacket(rtp(102, kFuIdrMiddle)), 0);
    // Three fragments arrived before this tick, yet the request covers just the five numbers
    // before the first of them. Packets 100 to 102 are held and must not appear.
    EXPECT_EQ(tick(15), (std::set<unsigned short>{95, 96, 97, 98, 99}));
    bool pli = false;
    // The bound stops the loop at 37 steps of 25 ms, 925 ms in all, well past the 500 ms after
    // which a gap can be given up. If new fragments reset the counts, the loop would run out with
    // pli still false.
    for (uint16_t s = 103; s < 140 && !pli; ++s) {
        clock.advanceMs(25);
        EXPECT_EQ(sender->putPacket(rtp(s, kFuIdrMiddle)), 0) << s;
        Ostrel::CTimer::fireForTest("nack_timer");
        for (const Events::Event& e : events.take()) {
            if (e.id == 0) pli = true;
            for (unsigned short n : e.seqs) EXPECT_LT(n, 100) << "a held packet asked for";
        }
    }
    EXPECT_TRUE(pli) << "the missing head is given up after the request limit";
}

// Frames pass through without copies, and nothing the component keeps for
// reuse (spare output nodes, unsorted slots) holds a packet once handed out.
TEST_F(NackSenderTest, HandedOutPacketsAreNotKeptAlive) {
    make();
    std::vector<CMediaFrame> sent;
    // Number 10 has to be a key packet or the sender would refuse the rest. 12 before 11 makes one
    // packet pass through the holding area, so both the direct and the held path are covered.
    for (uint16_t s : {10, 12, 11, 13}) sent.push_back(rtp(s, s == 10 ? kIdr : kP));
    for (const CMediaFrame& f : sent) sender->putPacket(f);
    std::list<CMediaFrame> out;
    sender->getPacket(out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.front().getBuffer(), sent[0].getBuffer()) << "the packet's own bytes";
    // Given back as the next call's list: replaced, and the packets let go.
    EXPECT_EQ(sender->putPacket(rtp(14, kP)), 1);
    sender->getPacket(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(seqOf(out.front()), 14);
    // The vector still owns each frame, so the count can't drop to zero. A reference left in the
    // sender or in the reused list would push it above the expected 2.
    for (const CMediaFrame& f : sent) EXPECT_EQ(f.getPacket().useCount(), 2) << seqOf(f);
}

TEST_F(NackSenderTest, ForeignSsrcRefused) {
    make(kSsrc);
    // Refused although it is a key packet. The same number from the right source is accepted next,
    // which shows that the foreign packet neither started the stream nor used up the number.
    EXPECT_EQ(sender->putPacket(rtp(1, kIdr, 0xDEADBEEF)), -1);
    EXPECT_EQ(sender->putPacket(rtp(1, kIdr)), 1);
    EXPECT_EQ(sender->putPacket(rtp(2, kP, 0xDEADBEEF)), -1);
    EXPECT_EQ(sender->putPacket(rtp(2, kP)), 1);
    // Learned from the first packet when none is configured.
    make(0);
    EXPECT_EQ(sender->putPacket(rtp(1, kIdr)), 1);
    EXPECT_EQ(sender->putPacket(rtp(2, kP, 0x55555555)), -1);
    EXPECT_EQ(delivered(), (std::vector<int>{1}));
}

TEST_F(NackSenderTest, RequestIntervalsFollowTheRoundTripTime) {
    make();
    ASSERT_EQ(sender->putPacket(rtp(10, kIdr)), 1);
    ASSERT_EQ(sender->putPacket(rtp(12, kP)), 0);
    const std::set<unsigned short> eleven{11};
    // The gap is now 5 ms old. The next tick finds it at 10 ms but comes only 5 ms after this
    // scan, so the first request waits until 30 ms.
    EXPECT_TRUE(tick(5).empty()) << "missing for less than the minimum wait";
    EXPECT_TRUE(tick(5).empty()) << "within the scan interval of the last scan";
    EXPECT_EQ(tick(20), eleven);
    EXPECT_EQ(tick(20), eleven) << "default estimate 50 ms: every 20 ms";
    // A rise is smoothed: 0.8 * 50 ms + 0.2 * 300 ms = 100 ms; a third of it between requests.
    sender->updateRtt(300);
    EXPECT_EQ(sender->rttEstimateUs(), 100000);
    // A third of 100 ms is about 33 ms. After 20 ms the next request is not yet due, after 40 ms
    // it is, so every second tick asks.
    EXPECT_TRUE(tick(20).empty());
    EXPECT_EQ(tick(20), eleven);
    EXPECT_TRUE(tick(20).empty());
    EXPECT_EQ(tick(20), eleven);
    // A fall is taken at once; below 50 ms the estimate itself, at least 20 ms.
    sender->updateRtt(30);
    EXPECT_EQ(sender->rttEstimateUs(), 30000);
    // With a 30 ms estimate the interval is 30 ms: 20 ms since the last request is too early, 40
    // ms is enough.
    EXPECT_TRUE(tick(20).empty());
    EXPECT_EQ(tick(20), eleven);
    // The packet arrives: nothing more to ask.
    EXPECT_EQ(sender->putPacket(rtp(11, kP)), 2);
    // 40 ms is longer than the 30 ms interval, so the silence comes from the filled gap and not
    // from a request that is merely not due.
    EXPECT_TRUE(tick(40).empty());
}

TEST_F(NackSenderTest, RoundTripEstimateClampedBeforeScaling) {
    make();
    // INT_MAX / 1000 + 1 = 2147484 is the smallest value whose product with 1000 no longer fits an
    // int, and 4294968 the smallest whose product passes 2^32. 600 fits easily but lies above the
    // 500 ms ceiling.
    for (int ms : {INT_MAX, INT_MAX / 1000 + 1, 4294968, 600}) {
        sender->updateRtt(ms);
        EXPECT_GT(sender->rttEstimateUs(), 0) << ms;
        EXPECT_LE(sender->rttEstimateUs(), 500000) << ms;
    }
    // Negative times count as zero. As a fall is taken without smoothing, the estimate reaches 0
    // in one call.
    sender->updateRtt(-5);
    EXPECT_EQ(sender->rttEstimateUs(), 0);
    sender->updateRtt(0);
    EXPECT_EQ(sender->rttEstimateUs(), 0);
}

TEST_F(NackSenderTest, GiveUpAfterRequestLimitAsksForKeyFrame) {
    make();
    ASSERT_EQ(sender->putPacket(rtp(10, kIdr)), 1);
    ASSERT_EQ(sender->putPacket(rtp(12, kP)), 0);
    int requests = 0;
    bool pli = false;
    for (int i = 0; i < 40 && !pli; ++i) {
        // 25 ms is more than the 20 ms request interval, so each tick asks again until the gap is
        // given up.
        clock.advanceMs(25);
        Ostrel::CTimer::fireForTest("nack_timer");
        for (const Events::Event& e : events.take()) {
            if (e.id == 1) {
                EXPECT_EQ(e.seqs, std::set<unsigned short>{11});
                ++requests;
            } else {
                EXPECT_EQ(e.id, 0);
                EXPECT_EQ(e.length, static_cast<int>(sizeof(uint32_t)));
                EXPECT_EQ(e.ssrc, kSsrc);
                pli = true;
            }
        }
    }
    ASSERT_TRUE(pli);
    // Request 20 goes out at 20 * 25 = 500 ms, which is not yet older than the limit. The tick at
    // 525 ms gives up, long after the count of 10 was passed.
    EXPECT_EQ(requests, 20) << "given up once asked more than 10 times and older than 500 ms";
    // Cleared: everything is refused until a key packet.
    EXPECT_EQ(sender->putPacket(rtp(13, kP)), -1);
    EXPECT_EQ(delivered(), (std::vector<int>{10}));
    // "pli_timer" repeats the request until then.
    EXPECT_EQ(Ostrel::CTimer::fireForTest("pli_timer"), 1);
    auto again = events.take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, 0);
    // A key packet restarts delivery at its own number: 40 is ready at once although 11 never came
    // and 14 to 39 were never sent.
    EXPECT_EQ(sender->putPacket(rtp(40, kIdr)), 1);
    EXPECT_EQ(sender->putPacket(rtp(41, kP)), 1);
    EXPECT_EQ(delivered(), (std::vector<int>{40, 41}));
    EXPECT_EQ(Ostrel::CTimer::fireForTest("pli_timer"), 0) << "stopped by the key packet";
}

TEST_F(NackSenderTest, PliTimerClosedAfterTenRequests) {
    make();
    ASSERT_EQ(sender->putPacket(rtp(10, kIdr)), 1);
    ASSERT_EQ(sender->putPacket(rtp(12, kP)), 0);
    for (int i = 0; i < 40; ++i) {
        clock.advanceMs(25);
        Ostrel::CTimer::fireForTest("nack_timer");
    }
    // Throws away the NACKs and the first key-frame request from the loop, so the count below
    // covers the repeats alone.
    events.take();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Ostrel::CTimer::fireForTest("pli_timer"), 1);
    EXPECT_EQ(events.take().size(), 10u);
    // One more nack_timer tick runs before the test expects the timer to be gone; it asserts
    // nothing about the moment right after the tenth repeat.
    clock.advanceMs(25);
    Ostrel::CTimer::fireForTest("nack_timer");
    EXPECT_EQ(Ostrel::CTimer::fireForTest("pli_timer"), 0);
}

TEST_F(NackSenderTest, FullListSkipsToTheNextKeyFrame) {
    make(0, 8, true);
    ASSERT_EQ(sender->putPacket(rtp(10, kIdr)), 1);
    // 11 is lost; 17 begins the next key frame.
    for (uint16_t s = 12; s <= 18; ++s) EXPECT_EQ(sender->putPacket(rtp(s, s == 17 ? kIdr : kP)), 0) << s;
    // 12 to 18 are seven held packets and 19 is the eighth, which fills the list. Delivery jumps
    // to the key packet 17, so 17, 18 and 19 become ready and 12 to 16 are dropped.
    EXPECT_EQ(sender->putPacket(rtp(19, kP)), 3);
    EXPECT_EQ(delivered(), (std::vector<int>{10, 17, 18, 19}));
    EXPECT_TRUE(tick(15).empty()) << "numbers before the key frame no longer asked for";
    EXPECT_EQ(sender->putPacket(rtp(11, kP)), -1);
}

TEST_F(NackSenderTest, FullListWithoutKeyFrameClearsAndAsksForOne) {
    make(0, 8, true);
    ASSERT_EQ(sender->putPacket(rtp(10, kIdr)), 1);
    for (uint16_t s = 12; s <= 18; ++s) EXPECT_EQ(sender->putPacket(rtp(s, kP)), 0) << s;
    // The eighth held packet fills the list with no key packet to jump to. Nothing becomes ready,
    // and the key-frame request is sent from within this call, without a timer tick.
    EXPECT_EQ(sender->putPacket(rtp(19, kP)), 0);
    auto ev = events.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 0);
    EXPECT_EQ(ev[0].ssrc, kSsrc);
    EXPECT_EQ(sender->putPacket(rtp(20, kP)), -1);
    EXPECT_EQ(Ostrel::CTimer::fireForTest("pli_timer"), 1);
}

TEST_F(NackSenderTest, FullListWithoutTimerPopsHalf) {
    make(0, 8, false);
    EXPECT_EQ(Ostrel::CTimer::fireForTest("nack_timer"), 0);
    ASSERT_EQ(sender->putPacket(rtp(10, kIdr)), 1);
    for (uint16_t s = 12; s <= 18; ++s) EXPECT_EQ(sender->putPacket(rtp(s, kP)), 0) << s;
    // Without the timer no request can close the gap, so the full list is let out instead: all
    // eight held packets, 12 to 19, with 11 skipped.
    EXPECT_EQ(sender->putPacket(rtp(19, kP)), 8);
    EXPECT_EQ(delivered(), (std::vector<int>{10, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(sender->putPacket(rtp(11, kP)), -1) << "skipped number now a duplicate";
}

TEST_F(NackSenderTest, LongReorderedRunAcrossTheWrap) {
    make(0, 1000, true);
    ASSERT_EQ(sender->putPacket(rtp(65000, kIdr)), 1);
    // 900 packets delivered in reverse pairs.
    std::vector<int> expect{65000};
    for (int i = 1; i < 900; i += 2) {
        // The cast wraps the numbers. At i = 535 the pair is 65535 and 0, so the later number is
        // the smaller one and must still be held until 65535 arrives.
        const uint16_t a = static_cast<uint16_t>(65000 + i), b = static_cast<uint16_t>(65000 + i + 1);
        EXPECT_EQ(sender->putPacket(rtp(b, kP)), 0);
        EXPECT_EQ(sender->putPacket(rtp(a, kP)), 2);
        expect.push_back(a);
        expect.push_back(b);
    }
    EXPECT_EQ(delivered(), expect);
}

TEST(NackSenderComponent, RegisteredOnceAndCreatesThroughTheRegistry) {
    // Has to exist before the first registration call, since both of its log lines are counted
    // below.
    LogCapture logs;
    initCorvalentNackSenderComponent();
    auto* factory =
        dynamic_cast<INackSender::IFactory*>(Component::CComponentHelper::getComponentFactory("INackSender"));
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(factory->serverKind(), "Local");
    initCorvalentNackSenderComponent();
    EXPECT_EQ(Component::CComponentHelper::getComponentFactory("INackSender"), factory);
    EXPECT_EQ(logs.countContaining("[CorvalentComponent] initCorvalentNackSenderComponent \n"), 2u);
    INackSender* s = factory->create(20, 0, 100, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getVersion().name(), "INackSender");
    EXPECT_EQ(s->putPacket(rtp(3, kIdr)), 1);
    s->destroy();
}

// Real timers tick while packets with gaps arrive from two threads, the round
// trip changes and the event procedure is swapped; then it is destroyed with
// the timers still running.
TEST(NackSenderThreads, TimersRaceArrivalsAndDestruction) {
    for (int round = 0; round < 3; ++round) {
        // Lives longer than the sender, which is destroyed before the round ends; timers may call
        // into it until then.
        Events events;
        CNackSender* s = CNackSender::create(1, 0, 100, true);
        ASSERT_NE(s, nullptr);
        s->registerEventProc(INackSender::EventProc(&events, &Events::onEvent));
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            uint16_t seq = 1;
            s->putPacket(rtp(seq, kIdr));
            for (int i = 0; i < 3000; ++i) {
                // At every seventh step the number jumps by 3, leaving two missing. Nobody resends
                // them, so the sender keeps asking or gives up, and the key packet every 200 steps
                // lets delivery start again.
                seq = static_cast<uint16_t>(seq + ((i % 7 == 0) ? 3 : 1));
                s->putPacket(rtp(seq, (i % 200 == 0) ? kIdr : kP));
                std::list<CMediaFrame> out;
                s->getPacket(out);
            }
            stop = true;
        });
        std::thread other([&] {
            int i = 0;
            while (!stop) {
                s->updateRtt(i++ % 400);
                // The procedure is removed and set again at different counts, so timer ticks meet
                // both states, including a registration on top of an existing one.
                if (i % 50 == 0) s->unRegisterEventProc(INackSender::EventProc());
                if (i % 50 == 25) s->registerEventProc(INackSender::EventProc(&events, &Events::onEvent));
                std::this_thread::yield();
            }
        });
        feeder.join();
        other.join();
        // Both threads are joined by now, so only the sender's own timers can still be running
        // against its destruction.
        s->destroy();
        events.take();
    }
}

} // namespace
