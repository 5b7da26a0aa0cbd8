// The group-of-pictures cache: what it keeps from which key frame on, how the
// frame kinds trim it, its capacity, the replay walks and their locking.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Media/FrameQueue.h"
#include "Corvalent/Util/MediaFrame.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;

namespace {

// A whole-packet frame of the type with size bytes, the first holding tag.
CMediaFrame makeFrame(int type, unsigned int size, unsigned char tag = 0) {
    CMediaFrame f(size, CMediaFrame::packetMemory);
    std::vector<unsigned char> bytes(size, tag);
    f.putBuffer(bytes.data(), size);
    f.setType(type);
    return f;
}

// A private frame of type 4 with a CRR item (0xBF) whose record byte at offset 5 is
// crrByte, or without the item. Built by hand: the builder writes no CRR item.
CMediaFrame makeCrrFrame(bool withItem, unsigned char crrByte) {
    const unsigned int ext = withItem ? 24 : 0, payload = 16;
    const unsigned int total = 24 + ext + payload + 8;
    std::vector<unsigned char> b(total, 0);
    std::memcpy(b.data(), "TOLM", 4);
    b[4] = 1;  // video
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(total >> (8 * i));
    b[22] = static_cast<unsigned char>(ext);
    unsigned int sum = 0;
    for (int i = 0; i < 23; ++i) sum += b[i];
    b[23] = static_cast<unsigned char>(sum);
    if (withItem) {
        b[24] = 0xBF;
        b[24 + 9] = crrByte;  // item byte 9 is the record's byte at offset 5
    }
    std::memcpy(b.data() + total - 8, "tolm", 4);
    for (int i = 0; i < 4; ++i) b[total - 4 + i] = static_cast<unsigned char>(total >> (8 * i));
    CMediaFrame f(total, CMediaFrame::packetMemory);
    f.putBuffer(b.data(), total);
    f.setType(4);
    return f;
}

struct Seen {
    int mediaIndex;
    int type;
    unsigned char tag;
    const unsigned char* buffer;
};

// Collects what a walk hands over.
struct Collector {
    std::vector<Seen> seen;
    void onFrame(int mediaIndex, CMediaFrame& f) {
        seen.push_back(Seen{mediaIndex, f.getType(), f.getBuffer()[0], f.getBuffer()});
    }
    CFrameQueue::FrameProc proc() { return CFrameQueue::FrameProc(this, &Collector::onFrame); }
    std::string tags() const {
        std::string s;
        for (const Seen& x : seen) s += static_cast<char>(x.tag);
        return s;
    }
};

std::string cachedTags(CFrameQueue& q) {
    Collector c;
    q.peek(c.proc());
    return c.tags();
}

}  // namespace

TEST(FrameQueue, RefusesEverythingBeforeTheFirstKeyFrame) {
    for (int key : std::vector<int>{'I', 'J', 1, 4}) {
        SCOPED_TRACE(key);
        CFrameQueue q(300);
        for (int early : std::vector<int>{'P', 'B', 'A', 2, 'M'}) EXPECT_EQ(q.putFrame(0, makeFrame(early, 10, 'x')), -1);
        EXPECT_EQ(q.frameCount(), 0u);
        // A type-4 frame without a CRR record starts a group too.
        EXPECT_EQ(q.putFrame(1, key == 4 ? makeCrrFrame(false, 0) : makeFrame(key, 10, 'k')), 0);
        EXPECT_EQ(q.putFrame(0, makeFrame('P', 7, 'p')), 0);
        EXPECT_EQ(q.putFrame(2, makeFrame('A', 5, 'a')), 0);
        EXPECT_EQ(q.frameCount(), 3u);
        Collector c;
        q.peek(c.proc());
        ASSERT_EQ(c.seen.size(), 3u);
        EXPECT_EQ(c.seen[0].mediaIndex, 1);
        EXPECT_EQ(c.seen[0].type, key);
        EXPECT_EQ(c.seen[1].mediaIndex, 0);
        EXPECT_EQ(c.seen[2].mediaIndex, 2);
    }
}

TEST(FrameQueue, InvalidFrameIsRefused) {
    CFrameQueue q(300);
    EXPECT_EQ(q.putFrame(0, CMediaFrame()), -1);
    EXPECT_EQ(q.putFrame(0, makeFrame('I', 4, 'i')), 0);
    EXPECT_EQ(q.putFrame(0, CMediaFrame()), -1);
    EXPECT_EQ(q.frameCount(), 1u);
}

// Each row: frames put (type, tag) and the tags left in the cache.
struct TrimCase {
    const char* name;
    std::vector<std::pair<int, char>> frames;
    std::string kept;
};

class FrameQueueTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(FrameQueueTrim, KeepsTheFramesOfTheCurrentGroup) {
    const TrimCase& c = GetParam();
    CFrameQueue q(300);
    uint64_t bytes = 0;
    for (const auto& f : c.frames) q.putFrame(0, makeFrame(f.first, 3, static_cast<unsigned char>(f.second)));
    EXPECT_EQ(cachedTags(q), c.kept);
    bytes = 3u * c.kept.size();
    EXPECT_EQ(q.totalBytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameQueueTrim,
    ::testing::Values(
        TrimCase{"NewIEmpties", {{'I', 'a'}, {'P', 'b'}, {'P', 'c'}, {'I', 'd'}}, "d"},
        TrimCase{"NewJEmpties", {{'I', 'a'}, {'P', 'b'}, {'J', 'c'}}, "c"},
        TrimCase{"Kind1Empties", {{'J', 'a'}, {'B', 'b'}, {1, 'c'}, {'P', 'd'}}, "cd"},
        TrimCase{"PAndBAppend", {{'I', 'a'}, {'P', 'b'}, {'B', 'c'}, {'A', 'd'}}, "abcd"},
        // Kind 2 drops what is not a key frame and keeps key frames in their places.
        TrimCase{"Kind2KeepsKeyFrames", {{'I', 'a'}, {'P', 'b'}, {'A', 'c'}, {2, 'd'}}, "ad"},
        TrimCase{"Kind2DropsEarlierKind2", {{'I', 'a'}, {2, 'b'}, {'P', 'c'}, {2, 'd'}}, "ad"}),
    [](const ::testing::TestParamInfo<TrimCase>& i) { return std::string(i.param.name); });

TEST(FrameQueue, Kind4TrimsByItsCrrRecord) {
    struct Row {
        bool withItem;
        unsigned char crrByte;
        unsigned int kept;  // frames after the type-4 frame is put
    } rows[] = {{true, 0, 1}, {true, 1, 3}, {true, 0xFF, 3}, {false, 0, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.withItem << "/" << int(r.crrByte));
        CFrameQueue q(300);
        q.putFrame(0, makeFrame('I', 10, 'a'));
        q.putFrame(0, makeFrame('P', 10, 'b'));
        const CMediaFrame crr = makeCrrFrame(r.withItem, r.crrByte);
        EXPECT_EQ(q.putFrame(0, crr), 0);
        EXPECT_EQ(q.frameCount(), r.kept);
        EXPECT_EQ(q.totalBytes(), (r.kept == 1 ? 0u : 20u) + crr.size());
    }
}

TEST(FrameQueue, FullCacheDropsNewFramesSilently) {
    CFrameQueue q(300);
    ASSERT_EQ(q.putFrame(0, makeFrame('I', 100, 'i')), 0);
    for (int i = 1; i < 300; ++i) ASSERT_EQ(q.putFrame(0, makeFrame('P', 100, 'p')), 0);
    EXPECT_EQ(q.frameCount(), 300u);
    EXPECT_EQ(q.putFrame(0, makeFrame('P', 100, 'z')), 0);
    EXPECT_EQ(q.frameCount(), 300u);
    EXPECT_EQ(q.totalBytes(), 30000u);
    // A key frame still starts a new group in a full cache.
    EXPECT_EQ(q.putFrame(0, makeFrame('I', 5, 'n')), 0);
    EXPECT_EQ(cachedTags(q), "n");
}

TEST(FrameQueue, ContinuationPacketsOfAKeyFrameKeepItWhole) {
    CFrameQueue q(300);
    q.putFrame(0, makeFrame('I', 4, 'a'));
    q.putFrame(0, makeFrame('P', 4, 'b'));
    // A key frame cut into three packets, each carrying the frame's type.
    q.putFrame(0, makeFrame('I', 4, 'c'));
    q.putFrame(0, makeFrame('I', 4, 'd'), true);
    q.putFrame(0, makeFrame('I', 4, 'e'), true);
    q.putFrame(0, makeFrame('P', 4, 'f'));
    q.putFrame(0, makeFrame(2, 4, 'g'));
    q.putFrame(0, makeFrame(2, 4, 'h'), true);
    EXPECT_EQ(cachedTags(q), "cdegh");
    // A continuation is never a group's first frame.
    CFrameQueue fresh(300);
    EXPECT_EQ(fresh.putFrame(0, makeFrame('I', 4, 'x'), true), -1);
}

TEST(FrameQueue, CachedFramesShareTheirPackets) {
    CFrameQueue q(300);
    CMediaFrame key = makeFrame('I', 64, 'k');
    q.putFrame(3, key);
    Collector c;
    q.peek(c.proc());
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].buffer, key.getBuffer());
    EXPECT_EQ(c.seen[0].mediaIndex, 3);
}

TEST(FrameQueue, PeekKeepsAndLogsCountAndBytes) {
    LogCapture logs;
    CFrameQueue q(300);
    q.putFrame(0, makeFrame('I', 1000, 'a'));
    q.putFrame(1, makeFrame('P', 234, 'b'));
    Collector first, second;
    q.peek(first.proc());
    q.peek(second.proc());
    EXPECT_EQ(first.tags(), "ab");
    EXPECT_EQ(second.tags(), "ab");
    EXPECT_EQ(q.frameCount(), 2u);
    char expect[128];
    std::snprintf(expect, sizeof(expect), "[%p], peek frame queue, frames: 2, frame total bytes: 1234 \n",
                  static_cast<void*>(&q));
    EXPECT_EQ(logs.countContaining(expect), 2u);
    // An empty callable walks nothing but the cache stays.
    q.peek(CFrameQueue::FrameProc());
    EXPECT_EQ(q.frameCount(), 2u);
}

TEST(FrameQueue, EmptyQueueCallsNothing) {
    LogCapture logs;
    CFrameQueue q(300);
    Collector c;
    q.peek(c.proc());
    q.getFrames(c.proc());
    EXPECT_TRUE(c.seen.empty());
    EXPECT_EQ(logs.countContaining("peek frame queue"), 0u);
}

TEST(FrameQueue, GetFramesEmptiesAndWaitsForTheNextKeyFrame) {
    CFrameQueue q(300);
    q.putFrame(0, makeFrame('I', 10, 'a'));
    q.putFrame(0, makeFrame('P', 10, 'b'));
    Collector c;
    q.getFrames(c.proc());
    EXPECT_EQ(c.tags(), "ab");
    EXPECT_EQ(q.frameCount(), 0u);
    EXPECT_EQ(q.totalBytes(), 0u);
    EXPECT_EQ(q.putFrame(0, makeFrame('P', 10, 'c')), -1);
    EXPECT_EQ(q.putFrame(0, makeFrame('J', 10, 'd')), 0);
    EXPECT_EQ(cachedTags(q), "d");
}

// The walk runs without the lock: the callback may put into the same queue.
TEST(FrameQueue, CallbackMayPutIntoTheSameQueue) {
    CFrameQueue q(300);
    q.putFrame(0, makeFrame('I', 10, 'a'));
    q.putFrame(0, makeFrame('P', 10, 'b'));
    struct Refill {
        CFrameQueue* q;
        int calls = 0;
        void onFrame(int, CMediaFrame&) {
            ++calls;
            q->putFrame(0, makeFrame(calls == 1 ? 'I' : 'P', 10, calls == 1 ? 'n' : 'm'));
        }
    } refill{&q};
    q.peek(CFrameQueue::FrameProc(&refill, &Refill::onFrame));
    EXPECT_EQ(refill.calls, 2);  // the walk covers what was cached when it began
    EXPECT_EQ(cachedTags(q), "nm");

    // A key frame put during getFrames is kept for the next walk, not dropped unseen.
    refill.calls = 0;
    Collector c;
    q.getFrames(CFrameQueue::FrameProc(&refill, &Refill::onFrame));
    EXPECT_EQ(refill.calls, 2);
    q.getFrames(c.proc());
    EXPECT_EQ(c.tags(), "nm");
}

// Trims and emptying on one thread while another walks: every walk sees whole,
// valid frames in order (run under ThreadSanitizer too).
TEST(FrameQueue, WalksStayValidWhileAnotherThreadTrims) {
    CFrameQueue q(300);
    std::atomic<bool> done{false};
    q.putFrame(0, makeFrame('I', 16, 0));
    std::thread producer([&] {
        unsigned char n = 0;
        for (int i = 0; i < 20000; ++i) {
            const int type = (i % 25 == 0) ? 'I' : (i % 97 == 0 ? 2 : 'P');
            q.putFrame(i % 3, makeFrame(type, 16, n++));
            if (i % 1000 == 999) q.getFrames(CFrameQueue::FrameProc());
        }
        done.store(true);
    });
    struct Check {
        int bad = 0;
        int calls = 0;
        void onFrame(int index, CMediaFrame& f) {
            ++calls;
            if (index < 0 || index > 2 || !f.valid() || f.size() != 16) ++bad;
        }
    } check;
    int walks = 0;
    while (!done.load() || walks == 0) {
        q.peek(CFrameQueue::FrameProc(&check, &Check::onFrame));
        ++walks;
    }
    producer.join();
    EXPECT_EQ(check.bad, 0);
    EXPECT_GT(check.calls, 0);
}
