// Frame arrival statistics: loss, intervals, histogram buckets and report
// timing, driven step by step with a hand-moved clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Corvalent/Media/FrameCalc.h"
#include "Corvalent/Util/MediaFrame.h"
#include "support/FakeClock.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeClock;

namespace {

// The clock moves before the frame is counted, so a stream's interval is the sum of all moves
// since its previous counted frame. With 'P', 'X', 0, 'P' each 10 ms apart, the second 'P' sees 30
// ms. A result of 1 means a report is due, -1 a type that is not counted.
struct Step {
    int64_t advanceMs;  // clock move before the frame
    int type;
    int seq;
    int result;         // DoStatistics result
};

// lost counts breaks in the sequence, lostSum adds the distance of each break in either direction:
// 3 then 5 gives 1 and 2, 5 then 3 also 1 and 2, while a repeated number gives 1 and 0.
struct Expect {
    uint32_t lost, lostSum, maxInterval;
    std::vector<uint16_t> counts;  // 11 counters
};

// Bounds are inclusive upper edges: 50 ms lands in bucket 0, 51 in bucket 1, 3001 in bucket 10. An
// interval above 60000 enters no bucket and shows only in maxInterval. The expected counts are
// indexed without a size check, so they need 11 entries.
void checkPart(const FrameCalcReport& p, const Expect& e, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(p.lostCount, e.lost);
    EXPECT_EQ(p.lostSeqSum, e.lostSum);
    EXPECT_EQ(p.maxInterval, e.maxInterval);
    const uint16_t bounds[11] = {50, 100, 200, 300, 500, 750, 1000, 1500, 2000, 3000, 60000};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(p.bounds[i], bounds[i]) << i;
        EXPECT_EQ(p.counts[i], e.counts[i]) << "bucket " << i;
    }
    // ScenarioTable fills the report with 0xAB before the call, so zeros here prove that getReport
    // writes the reserved words as well.
    for (uint32_t r : p.reserved32) EXPECT_EQ(r, 0u);
    for (uint64_t r : p.reserved64) EXPECT_EQ(r, 0u);
}

struct Scenario {
    const char* name;
    unsigned window;
    std::vector<Step> steps;
    Expect video, audio;
};

int feed(CFrameCalc& calc, FakeClock& clock, const Step& s) {
    clock.advanceMs(s.advanceMs);
    CMediaFrame f;
    f.setType(s.type);
    f.setSequence(s.seq);
    return calc.DoStatistics(f);
}

const std::vector<uint16_t> Z = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Letters 'P', 'I', 'B', 'J' and numbers 1, 2, 4 count as video and 'A' as audio, each with its
// own last sequence and last time. An interval across a gap still enters the histogram.
TEST(FrameCalc, ScenarioTable) {
    const std::vector<Scenario> table = {
        {"gap of one: 1 2 3 5", 0,
         {{0, 'P', 1, 0}, {40, 'P', 2, 0}, {40, 'I', 3, 0}, {40, 'B', 5, 0}},
         {1, 2, 40, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, Z}},
        {"repeat: 1 2 2", 0,
         {{0, 'J', 1, 0}, {20, 'J', 2, 0}, {30, 'J', 2, 0}},
         {1, 0, 30, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, Z}},
        {"backward: 5 3", 0,
         {{0, 1, 5, 0}, {70, 2, 3, 0}},
         {1, 2, 70, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, Z}},
        {"bucket edges 50 100 60000, 60001 only longest", 0,
         {{0, 4, 1, 0}, {50, 4, 2, 0}, {100, 4, 3, 0}, {60000, 4, 4, 1}, {60001, 4, 5, 1}},
         {0, 0, 60001, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, {0, 0, 0, Z}},
        {"bucket edges 51 3000 3001", 0,
         {{0, 'A', 10, 0}, {51, 'A', 11, 0}, {3000, 'A', 12, 0}, {3001, 'A', 13, 0}},
         {0, 0, 0, Z}, {0, 0, 3001, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1}}},
        {"other types change nothing", 0,
         {{0, 'P', 1, 0}, {10, 'X', 9, -1}, {10, 0, 9, -1}, {10, 'P', 2, 0}},
         {0, 0, 30, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, Z}},
        {"audio and video apart", 0,
         {{0, 'P', 1, 0}, {0, 'A', 100, 0}, {40, 'P', 2, 0}, {23, 'A', 102, 0}, {200, 'A', 103, 0}},
         {0, 0, 40, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {1, 2, 200, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}}},
        // Sequence numbers are unsigned: 0xFFFFFFFF -> 0 follows; a restart from
        // a high number counts one gap, its real size.
        {"wrap and restart", 0,
         {{0, 'P', -1, 0}, {40, 'P', 0, 0}, {40, 'P', 1, 0}, {40, 'P', 0, 0}, {40, 'P', 1, 0}},
         {1, 1, 40, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, Z}},
    };
    for (const Scenario& sc : table) {
        SCOPED_TRACE(sc.name);
        FakeClock clock;
        CFrameCalc calc(sc.window);
        for (size_t i = 0; i < sc.steps.size(); ++i)
            EXPECT_EQ(feed(calc, clock, sc.steps[i]), sc.steps[i].result) << "step " << i;
        FrameCalcReportEx r;
        std::memset(&r, 0xAB, sizeof(r));
        ASSERT_EQ(calc.getReport(r), 0);
        checkPart(r.video, sc.video, "video");
        checkPart(r.audio, sc.audio, "audio");
    }
}

// The first report falls due 10 s after the start, later ones a window apart.
TEST(FrameCalc, ReportTiming) {
    // Window 0 behaves as 60000 ms: after the report at 10000 the next falls due at 70000, not at
    // 69999. In the late-audio row audio starts at 6000, so the report moves from 10000 to 16000.
    // No row calls getReport, so DoStatistics itself moves the due time on when it returns 1.
    struct Row {
        unsigned window;
        std::vector<Step> steps;
    };
    const std::vector<Row> table = {
        {0, {{0, 'P', 1, 0}, {9999, 'P', 2, 0}, {1, 'P', 3, 1}, {59999, 'P', 4, 0}, {1, 'P', 5, 1},
             {60000, 'P', 6, 1}}},
        {5000, {{0, 'P', 1, 0}, {5000, 'P', 2, 0}, {5000, 'P', 3, 1}, {4999, 'P', 4, 0}, {1, 'P', 5, 1}}},
        // Audio starting late moves the report time to its first frame.
        {0, {{0, 'P', 1, 0}, {6000, 'A', 1, 0}, {4000, 'P', 2, 0}, {5999, 'P', 3, 0}, {1, 'P', 4, 1}}},
    };
    for (size_t r = 0; r < table.size(); ++r) {
        SCOPED_TRACE(r);
        FakeClock clock;
        CFrameCalc calc(table[r].window);
        for (size_t i = 0; i < table[r].steps.size(); ++i)
            EXPECT_EQ(feed(calc, clock, table[r].steps[i]), table[r].steps[i].result) << "step " << i;
    }
}

TEST(FrameCalc, GetReportStartsNextPeriodAndResetKeepsHistogram) {
    FakeClock clock;
    CFrameCalc calc(0);
    feed(calc, clock, {0, 'P', 1, 0});
    feed(calc, clock, {40, 'P', 3, 0});
    FrameCalcReportEx r;
    ASSERT_EQ(calc.getReport(r), 0);
    checkPart(r.video, {1, 2, 40, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, "first");
    // The next in-order frame's interval counts into fresh counters.
    feed(calc, clock, {120, 'P', 4, 0});
    // Sequence 3 is still remembered after the first report, so 4 is in order and its 120 ms goes
    // to the bucket for 101 to 200.
    ASSERT_EQ(calc.getReport(r), 0);
    checkPart(r.video, {0, 0, 120, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}, "second");

    // reset: the next frame is a first frame again (no gap, no interval), the
    // histogram already counted stays.
    feed(calc, clock, {40, 'P', 5, 0});
    // The longest interval is cleared although the counters stay: the 40 ms before the reset
    // remains in bucket 0, yet maxInterval reads 0 afterwards.
    calc.reset();
    feed(calc, clock, {5000, 'P', 900, 0});
    ASSERT_EQ(calc.getReport(r), 0);
    checkPart(r.video, {0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, "after reset");
}

// A move of -500 ms must be clamped to 0 and counted in bucket 0; taken as an unsigned difference
// it would become a huge maxInterval.
TEST(FrameCalc, ClockSteppingBackGivesZeroInterval) {
    FakeClock clock;
    CFrameCalc calc(0);
    feed(calc, clock, {0, 'A', 1, 0});
    feed(calc, clock, {-500, 'A', 2, 0});
    FrameCalcReportEx r;
    ASSERT_EQ(calc.getReport(r), 0);
    checkPart(r.audio, {0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, "audio");
}

} // namespace
