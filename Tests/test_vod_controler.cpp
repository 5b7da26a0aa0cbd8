// Play control of playback sources: the range clamping rules as pure functions,
// then both controllers driving a scripted host source.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Media/Data/VodSrcControler.h"
#include "support/LogCapture.h"
#include "support/VodFakes.h"

using namespace Norvi::Corvalent;
using Norvi::Ostrel::CTime;
using corvalent_test::ScriptedVodSource;
using corvalent_test::timeText;

namespace {

// The file lasts 60 seconds. That puts at(20) inside it, at(-5) before its beginning and at(100)
// after its end.
const CTime kFileBegin(2026, 1, 2, 10, 0, 0);
const CTime kFileEnd(2026, 1, 2, 10, 1, 0);
CTime at(int sec) { return kFileBegin + sec; }  // seconds into the file (may be outside)
// The zero time stands for a bound that the request leaves open.
const CTime kUnset = vodplay::zeroTime();

// Finds a recorded call by its whole text, name and arguments, wherever it stands in the order.
bool contains(const std::vector<std::string>& calls, const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
}
// Keeps the matching calls whole and in order. An empty result proves that no such call was made,
// with whatever arguments. "limit" does not match "srcLimit", as the comparison begins at the
// first character.
std::vector<std::string> withPrefix(const std::vector<std::string>& calls, const std::string& p) {
    std::vector<std::string> r;
    for (const auto& c : calls)
        if (c.compare(0, p.size(), p) == 0) r.push_back(c);
    return r;
}

TEST(VodPlayRules, ZeroTimeIsUnset) {
    EXPECT_FALSE(vodplay::isSet(vodplay::zeroTime()));
    EXPECT_TRUE(vodplay::isSet(kFileBegin));
    // Five seconds after zero is an ordinary time and no longer unset.
    EXPECT_EQ(vodplay::zeroTime() + 5, CTime(static_cast<uint64_t>(5)));
}

// Forward requests stay forward whatever the order of their times. A reverse request becomes a
// range only with flag 0 and a set start that is earlier than its end. An unset start does not
// count as earlier, though its value is zero.
TEST(VodPlayRules, PlayModeTable) {
    struct Case {
        bool reverse;
        uint8_t flag;
        CTime start, end;
        int mode;
    } cases[] = {
        {false, 0, at(30), at(10), vodplay::kForward},
        {false, 1, at(10), at(30), vodplay::kForward},
        {true, 0, at(30), at(10), vodplay::kReverseFromStart},
        {true, 0, at(10), at(30), vodplay::kReverseRange},
        {true, 1, at(10), at(30), vodplay::kReverseFromStart},  // flag 1: always from the start down
        {true, 0, kUnset, at(30), vodplay::kReverseFromStart},
        {true, 0, at(10), at(10), vodplay::kReverseFromStart},  // equal: not earlier
    };
    for (const Case& c : cases)
        EXPECT_EQ(vodplay::playMode(c.reverse, c.flag, c.start, c.end), c.mode)
            << c.reverse << " " << int(c.flag) << " " << timeText(c.start) << " " << timeText(c.end);
}

// Covers the three play modes, 0 forward, 1 reverse from the start down and 2 reverse over a
// range, against file bounds, open bounds and the play state. The two times are checked in refused
// cases as well, since they are filled in there too.
TEST(VodPlayRules, PlayTimesClampToTheFile) {
    const vodplay::FileTimes file{kFileBegin, kFileEnd};
    // Where the source stands now. It takes the place of an open bound once playback is under way.
    const CTime cur = at(20);
    struct Case {
        const char* what;
        int mode;
        CTime start, end;
        // The states used here are 0 new, 1 playing, 2 paused and 5 updated. State 5 is treated
        // differently by mode: an open forward start becomes the file's beginning, but the open
        // end of a reverse range becomes the current time.
        int state;
        CTime begin, endOut;
        // Tells whether the range can be played after clamping. A forward start at 100 s keeps
        // that value, lies past the file's end and gives false. A reverse range from 30 s to an
        // open end while playing gets 20 s as its end, so it is upside down and refused.
        bool inRange;
    } cases[] = {
        {"forward 10s to open", 0, at(10), kUnset, 0, at(10), kFileEnd, true},
        {"forward start before the file", 0, at(-100), at(30), 0, kFileBegin, at(30), true},
        {"forward end beyond the file", 0, at(10), at(500), 0, at(10), kFileEnd, true},
        {"forward open start, new", 0, kUnset, kUnset, 0, kFileBegin, kFileEnd, true},
        {"forward open start, updated", 0, kUnset, kUnset, 5, kFileBegin, kFileEnd, true},
        {"forward open start, paused: from where it is", 0, kUnset, kUnset, 2, cur, kFileEnd, true},
        {"forward end before start", 0, at(40), at(10), 0, at(40), at(10), false},
        {"forward start beyond the file", 0, at(100), kUnset, 0, at(100), kFileEnd, false},
        {"reverse 30s down to 10s", 1, at(30), at(10), 0, at(30), at(10), true},
        {"reverse start beyond the file", 1, at(500), kUnset, 0, kFileEnd, kFileBegin, true},
        {"reverse open start, new", 1, kUnset, at(10), 0, kFileEnd, at(10), true},
        {"reverse open start, paused", 1, kUnset, kUnset, 2, cur, kFileBegin, true},
        {"reverse end before the file", 1, at(30), at(-50), 0, at(30), kFileBegin, true},
        {"reverse upward range", 1, at(10), at(30), 0, at(10), at(30), false},
        {"reverse range 10s..30s", 2, at(10), at(30), 0, at(10), at(30), true},
        {"reverse range start before the file", 2, at(-5), at(30), 0, kFileBegin, at(30), true},
        {"reverse range end beyond the file", 2, at(10), at(900), 0, at(10), kFileEnd, true},
        {"reverse range open end, new", 2, at(10), kUnset, 0, at(10), kFileEnd, true},
        {"reverse range open end, updated: current", 2, at(10), kUnset, 5, at(10), cur, true},
        {"reverse range open end, playing", 2, at(30), kUnset, 1, at(30), cur, false},
    };
    for (const Case& c : cases) {
        const vodplay::PlayTimes t = vodplay::playTimes(c.mode, c.start, c.end, cur, file, c.state);
        // Compared as text so that a failure shows readable times.
        EXPECT_EQ(timeText(t.begin), timeText(c.begin)) << c.what;
        EXPECT_EQ(timeText(t.end), timeText(c.endOut)) << c.what;
        EXPECT_EQ(t.inRange, c.inRange) << c.what;
    }
}

// The same rules for byte positions, with 0 for an open bound. Unlike times, a reverse request
// here keeps its lower position first: 300 to 9000 at speed -1 becomes 300 to 5000.
TEST(VodPlayRules, PlayPositionsClampToTheFile) {
    const int64_t fb = 100, fe = 5000, cur = 2000;
    struct Case {
        const char* what;
        float speed;
        int64_t start, end;
        // For an open bound, state 0 takes the edge of the file, while 1 and 2 take the current
        // position: the start when going forward, the end when going in reverse.
        int state;
        int64_t begin, endOut;
        bool inRange;
    } cases[] = {
        {"whole file when new", 1.0f, 0, 0, 0, fb, fe, true},
        {"whole file, playing: from where it is", 1.0f, 0, 0, 1, cur, fe, true},
        {"start inside", 1.0f, 300, 4000, 0, 300, 4000, true},
        {"start below the file", 1.0f, 50, 4000, 0, fb, 4000, true},
        {"end beyond the file", 1.0f, 300, 9000, 0, 300, fe, true},
        {"speed 0 counts as forward", 0.0f, 300, 400, 0, 300, 400, true},
        {"start beyond end", 1.0f, 4500, 1000, 0, 4500, 1000, false},
        {"reverse end beyond the file", -1.0f, 300, 9000, 0, 300, fe, true},
        {"reverse open end, new", -1.0f, 300, 0, 0, 300, fe, true},
        {"reverse open end, paused", -1.0f, 300, 0, 2, 300, cur, true},
        {"reverse start below the file", -1.0f, 50, 4000, 0, fb, 4000, true},
        {"reverse open start", -1.0f, 0, 4000, 0, fb, 4000, true},
    };
    for (const Case& c : cases) {
        const vodplay::PlayPositions p = vodplay::playPositions(c.speed, c.start, c.end, cur, fb, fe, c.state);
        EXPECT_EQ(p.begin, c.begin) << c.what;
        EXPECT_EQ(p.end, c.endOut) << c.what;
        EXPECT_EQ(p.inRange, c.inRange) << c.what;
    }
}

TEST(VodPlayRules, NptMicrosNeverWrapBelowTheBase) {
    EXPECT_EQ(vodplay::nptMicros(at(12), kFileBegin), 12000000u);
    EXPECT_EQ(vodplay::nptMicros(at(0), kFileBegin), 0u);
    // The result is unsigned, so three seconds before the base would wrap to a huge number; it is
    // held at 0.
    EXPECT_EQ(vodplay::nptMicros(at(-3), kFileBegin), 0u);
}

// ---- CVodSrcBasecControler against a scripted source ----

struct BasecFixture : ::testing::Test {
    // The fixture owns the host and releases it through destroy() in TearDown. src is the same
    // object seen through its interface; the controller is handed the address of that pointer.
    ScriptedVodSource* host = new ScriptedVodSource();
    IVodStreamSource* src = host;
    CVodSrcBasecControler ctl;
    // 9 is neither of the values a request writes, so an untouched output can be recognised.
    uint8_t iframeOut = 9;
    StreamFrameProc sourceProc;
    IVodSrcControler::FrameProc proc;

    void SetUp() override {
        host->fileBegin = kFileBegin;
        host->fileEnd = kFileEnd;
    }
    void TearDown() override { host->destroy(); }
    // Brings the controller to the point where requests are accepted: init first, then the notice
    // that the description succeeded. The options for range checking and play by request are read
    // in init, so a test sets them before calling this. Clearing the calls leaves only what the
    // test itself causes.
    void ready(uint8_t reverseMode = 0) {
        ASSERT_EQ(ctl.init(&src, reverseMode), 0);
        ctl.onInitSdpSuccess(&src, 0);
        host->clearCalls();
    }
    int startNow() { return ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc); }
    // Sends a request in seconds from the beginning of the file, converted to the microseconds the
    // controller takes. The boolean before info matters in play-by-request mode, where true sets
    // the speed and false the scale.
    int npt(uint64_t startS, uint64_t endS, float speed, float scale = 0.0f, const PlayInfo* info = nullptr,
            bool iframe = false) {
        // The open mark must not be multiplied: ~0 times 1000000 would wrap to 2^64 - 1000000 and
        // no longer mean open.
        const uint64_t open = ~0ULL;
        return ctl.setPlayRange(&src, startS == open ? open : startS * 1000000, endS == open ? open : endS * 1000000,
                                speed, scale, iframe, &iframeOut, true, info);
    }
};

// An option the source does not answer keeps its default: range check on, play by request off. A
// second init reads the options again, and a null source is refused.
TEST_F(BasecFixture, InitReadsOptionsAndKeepsDefaultsWhenUnanswered) {
    EXPECT_EQ(ctl.init(&src, 1), 0);
    EXPECT_EQ(ctl.rangeCheck(), 1);
    EXPECT_EQ(ctl.byRequest(), 0);
    host->options[IVodStreamSource::VOD_OPT_CHECK_TIME] = 0;
    host->options[IVodStreamSource::VOD_OPT_PLAY_BY_REQUEST] = 1;
    EXPECT_EQ(ctl.init(&src, 1), 0);
    EXPECT_EQ(ctl.rangeCheck(), 0);
    EXPECT_EQ(ctl.byRequest(), 1);
    IVodStreamSource* none = nullptr;
    corvalent_test::LogCapture logs;
    EXPECT_EQ(ctl.init(&none, 1), -1);
    EXPECT_EQ(logs.countContaining("invlid vodstream"), 1u);
}

// Follows a request through to the calls on the source. Going down over a range starts at its
// later end, so 10 s to 30 s at speed -1 seeks to 30 s, while the limit still names the lower time
// first.
TEST_F(BasecFixture, NptRequestsSeekWhereTheRulesSay) {
    struct Case {
        const char* what;
        uint64_t start, end;
        float speed;
        std::string seek;
        std::string limit;
    } cases[] = {
        {"10s to open, forward", 10, ~0ULL, 1.0f, timeText(at(10)),
         "limit " + timeText(at(10)) + " " + timeText(kFileEnd)},
        {"reverse 30s down to 10s", 30, 10, -1.0f, timeText(at(30)),
         "limit " + timeText(at(30)) + " " + timeText(at(10))},
        {"reverse range 10s..30s seeks to its end", 10, 30, -1.0f, timeText(at(30)),
         "limit " + timeText(at(10)) + " " + timeText(at(30))},
    };
    // Each case gets a new controller, so that no play state or range carries over from the case
    // before.
    for (const Case& c : cases) {
        CVodSrcBasecControler fresh;
        ASSERT_EQ(fresh.init(&src, 0), 0);
        fresh.onInitSdpSuccess(&src, 0);
        host->clearCalls();
        uint8_t out = 9;
        EXPECT_EQ(fresh.setPlayRange(&src, c.start == ~0ULL ? ~0ULL : c.start * 1000000,
                                     c.end == ~0ULL ? ~0ULL : c.end * 1000000, c.speed, 0.0f, true, &out, true,
                                     nullptr),
                  0)
            << c.what;
        const auto calls = host->calls();
        // Comparing the whole list proves that there is exactly one seek.
        EXPECT_EQ(withPrefix(calls, "seekByTime"), std::vector<std::string>{"seekByTime " + c.seek}) << c.what;
        EXPECT_TRUE(contains(calls, c.limit)) << c.what;
        EXPECT_TRUE(contains(calls, "setOption 0 1")) << c.what;
        // The request was made with iframe true, and the output reports 1 in place of the 9 set
        // above.
        EXPECT_EQ(out, 1) << c.what;
    }
}

// Shows that clamping comes before the check: a start outside the file is moved to its edge and
// accepted, while an upside-down range can't be mended and is refused.
TEST_F(BasecFixture, RangeCheckRefusesABackwardForwardRequest) {
    ready();
    corvalent_test::LogCapture logs;
    RangeClockTime before{2026, 1, 2, 9, 0, 0, 0}, inside{2026, 1, 2, 10, 0, 30, 0}, early{2026, 1, 2, 10, 0, 5, 0};
    // A start before the file is clamped to it.
    EXPECT_EQ(ctl.setPlayRange(&src, before, inside, 1.0f, 0.0f, false, &iframeOut), 0);
    EXPECT_EQ(timeText(ctl.playBeginTime()), timeText(kFileBegin));
    EXPECT_EQ(timeText(ctl.playEndTime()), timeText(at(30)));
    // An end before the start is out of range; the clamped range stays written.
    EXPECT_EQ(ctl.setPlayRange(&src, inside, early, 1.0f, 0.0f, false, &iframeOut), -1);
    EXPECT_EQ(logs.countContaining("out of file range"), 1u);
    // The refused request has replaced the stored range, so a caller can't count on the earlier
    // one still being there.
    EXPECT_EQ(timeText(ctl.playBeginTime()), timeText(at(30)));
    // The same without the range check passes.
    host->options[IVodStreamSource::VOD_OPT_CHECK_TIME] = 0;
    // init has to run again, because that is where the changed option is read.
    ASSERT_EQ(ctl.init(&src, 0), 0);
    EXPECT_EQ(ctl.setPlayRange(&src, inside, early, 1.0f, 0.0f, false, &iframeOut), 0);
}

// The source has to be paused before the speed and position change. The state is then paused, so
// the next start resumes playback and does not begin it anew.
TEST_F(BasecFixture, TimeRequestWhilePlayingPausesFirstAndSeeksFromTheCurrentTime) {
    ready();
    ASSERT_EQ(startNow(), 0);
    // Equal to the start requested below, which makes a seek needless.
    host->currentTime = at(10);
    host->clearCalls();
    EXPECT_EQ(npt(10, ~0ULL, 2.0f), 0);
    const auto calls = host->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "pause");
    EXPECT_TRUE(contains(calls, "setSpeed 2"));
    EXPECT_TRUE(withPrefix(calls, "seekByTime").empty());  // already there
    EXPECT_EQ(ctl.playState(), vodplay::kStatePaused);
    EXPECT_EQ(startNow(), 0);
    EXPECT_EQ(host->calls().back(), "resume");
    // Without the current time a request during playback can't be worked out, so it is refused.
    host->getTimeResult = -1;
    EXPECT_EQ(npt(20, ~0ULL, 1.0f), -1);
}

// Here the source does the clamping. It receives the requested 10 s and 40 s unchanged, and the
// controller makes no seek and sets no option. The range it keeps is the one the source reports,
// beginning at 5 s.
TEST_F(BasecFixture, SourceThatLimitsItselfGetsTheRequestedTimes) {
    ready();
    host->srcLimits = true;
    host->srcPlayBegin = at(5);
    host->srcPlayEnd = at(50);
    EXPECT_EQ(npt(10, 40, 1.0f, 1.0f), 0);
    const auto calls = host->calls();
    EXPECT_TRUE(contains(calls, "srcLimit " + timeText(at(10)) + " " + timeText(at(40)) + " 1"));
    EXPECT_TRUE(withPrefix(calls, "seekByTime").empty());
    EXPECT_TRUE(withPrefix(calls, "setOption").empty());
    EXPECT_EQ(iframeOut, 9);  // not written in this case
    EXPECT_EQ(timeText(ctl.playBeginTime()), timeText(at(5)));
}

// A request can carry play information. Kind 1 asks for a single frame by its time, and kind 0
// with a text changes what the source plays.
TEST_F(BasecFixture, PlayInformationGoesToTheSource) {
    ready();
    PlayInfo byTime;
    byTime.kind = 1;
    byTime.text = "frame";
    byTime.valid = 1;
    byTime.operId = 77;
    EXPECT_EQ(npt(12, ~0ULL, 1.0f, 0.0f, &byTime), 0);
    // The whole list is compared, so a frame request causes no pause, speed, limit or seek. The 12
    // is the start in seconds and 77 the operation id.
    EXPECT_EQ(host->calls(), std::vector<std::string>{"getFrameByTime frame 12 77 1"});
    host->clearCalls();

    PlayInfo update;
    update.kind = 0;
    update.text = "next-file";
    update.valid = 1;
    update.operId = 5;
    host->updateResult = 0;
    // The new file's times have to be in place before the request, because the controller reads
    // them from the source once the update has succeeded.
    host->fileBegin = CTime(2026, 3, 1, 8, 0, 0);
    host->fileEnd = CTime(2026, 3, 1, 8, 5, 0);
    EXPECT_EQ(npt(0, ~0ULL, 1.0f, 0.0f, &update), 0);
    const auto calls = host->calls();
    ASSERT_GE(calls.size(), 4u);
    // The order counts: old frame state is cleared and the operation id is set before the source
    // moves to the new file.
    EXPECT_EQ(calls[0], "clearFrameState");
    EXPECT_EQ(calls[1], "setOperId 5");
    EXPECT_EQ(calls[2], "update next-file");
    EXPECT_EQ(ctl.playState(), vodplay::kStateUpdated);
    EXPECT_EQ(timeText(ctl.fileBeginTime()), "2026-03-01 08:00:00");
    // Start 0 s of an update is a set time only when the new file begins after 1970.
    EXPECT_TRUE(contains(calls, "limit 2026-03-01 08:00:00 2026-03-01 08:05:00"));
    // Restart without attaching again.
    EXPECT_EQ(startNow(), 0);
    // An updated source is started, not resumed, although the controller has handled a request
    // before.
    EXPECT_EQ(host->calls().back(), "start");
}

// In this mode a request sets either the speed or the scale, never both, and without a range it
// leaves limit and position alone.
TEST_F(BasecFixture, PlayByRequest) {
    host->options[IVodStreamSource::VOD_OPT_PLAY_BY_REQUEST] = 1;
    ready();
    corvalent_test::LogCapture logs;
    // Without a range: options and speed only.
    EXPECT_EQ(npt(~0ULL, ~0ULL, 2.0f, 4.0f), 0);
    auto calls = host->calls();
    EXPECT_TRUE(contains(calls, "setSpeed 2"));
    // The scale of 4 was passed but is not used, since this request selects the speed.
    EXPECT_TRUE(withPrefix(calls, "setScale").empty());
    EXPECT_TRUE(withPrefix(calls, "limit").empty());
    EXPECT_EQ(logs.countContaining("play request has not range"), 1u);
    host->clearCalls();
    // Scale without speed; a range seeks.
    EXPECT_EQ(ctl.setPlayRange(&src, 15000000, ~0ULL, 2.0f, 4.0f, false, &iframeOut, false, nullptr), 0);
    calls = host->calls();
    EXPECT_TRUE(withPrefix(calls, "setSpeed").empty());
    EXPECT_TRUE(contains(calls, "setScale 4"));
    // 15000000 microseconds are 15 s into the file, and the request seeks there once.
    EXPECT_EQ(withPrefix(calls, "seekByTime"), std::vector<std::string>{"seekByTime " + timeText(at(15))});
}

// Breaks one step of the request at a time. Each failure must give -1 and two messages, one for
// the step and one for the request as a whole.
TEST_F(BasecFixture, FailuresOfTheSourceAreReported) {
    ready();
    struct Case {
        const char* what;
        // A pointer to a member lets the table name the result that the loop makes fail.
        int ScriptedVodSource::*field;
        const char* message;
    } cases[] = {
        {"setSpeed", &ScriptedVodSource::setSpeedResult, "vod stream setSpeed failed!"},
        {"setScale", &ScriptedVodSource::setScaleResult, "vod stream setScale failed!"},
        {"seek", &ScriptedVodSource::seekResult, "seekByTime failed!"},
    };
    for (const Case& c : cases) {
        corvalent_test::LogCapture logs;
        host->*c.field = -1;
        EXPECT_EQ(npt(10, 20, 1.0f, 1.0f), -1) << c.what;
        EXPECT_EQ(logs.countContaining(c.message), 1u) << c.what;
        EXPECT_EQ(logs.countContaining("process play failed!"), 1u) << c.what;
        // The result has to be put back, or the next case would stop at this step and not reach
        // its own.
        host->*c.field = 0;
    }
    // A limit failure is only logged.
    host->limitResult = -1;
    EXPECT_EQ(npt(10, 20, 1.0f), 0);
}

// Byte requests keep their range in file positions, and getPlayRange hands back the clamped
// values.
TEST_F(BasecFixture, ByteRequests) {
    host->fileBeginPos = 100;
    host->fileEndPos = 5000;
    ASSERT_EQ(ctl.init(&src, 0), 0);
    // The 2 goes with byte positions; the tests that use times pass 0 here.
    ctl.onInitSdpSuccess(&src, 2);
    host->clearCalls();
    int64_t b = 0, e = 0;
    // Both positions are 0 and so open: the range becomes the whole file, 100 to 5000, and the
    // seek goes to 100.
    EXPECT_EQ(ctl.setPlayRange(&src, b, e, 1.0f, true, &iframeOut), 0);
    EXPECT_TRUE(contains(host->calls(), "limit 100 5000"));
    EXPECT_TRUE(contains(host->calls(), "seekByByte 100"));
    EXPECT_EQ(iframeOut, 1);
    int64_t gb = 0, ge = 0;
    ctl.getPlayRange(gb, ge);
    EXPECT_EQ(gb, 100);
    EXPECT_EQ(ge, 5000);

    host->clearCalls();
    b = 300;
    e = 9000;
    EXPECT_EQ(ctl.setPlayRange(&src, b, e, -1.0f, false, &iframeOut), 0);
    // The end of 9000 is cut to 5000, and going down starts there and not at 300.
    EXPECT_TRUE(contains(host->calls(), "seekByByte 5000"));

    host->clearCalls();
    b = 300;
    e = 400;
    EXPECT_EQ(ctl.setPlayRange(&src, b, e, 0.0f, false, &iframeOut), 0);  // speed 0: limit, no seek
    EXPECT_TRUE(contains(host->calls(), "limit 300 400"));
    EXPECT_TRUE(withPrefix(host->calls(), "seekByByte").empty());

    b = 4000;
    // 4000 down to 300 is upside down for forward play; both positions lie in the file, so
    // clamping can't help.
    e = 300;
    corvalent_test::LogCapture logs;
    EXPECT_EQ(ctl.setPlayRange(&src, b, e, 1.0f, false, &iframeOut), -1);
    EXPECT_EQ(logs.countContaining("out of file range"), 1u);
}

// A negative index means no move: the speed is set and the source resumes. Speed 0 and negative
// speeds are refused before the source is called at all, so their call lists are empty.
TEST_F(BasecFixture, IndexRequests) {
    ready();
    struct Case {
        int start;
        float speed;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {3, 1.0f, 0, {"setSpeed 1", "seekByIndex 3"}},
        {-1, 2.0f, 0, {"setSpeed 2", "resume"}},
        {3, 0.0f, -1, {}},
        {3, -1.0f, -1, {}},
    };
    for (const Case& c : cases) {
        host->clearCalls();
        // The int type picks the overload for indexes; int64_t would pick byte positions and
        // uint64_t absolute times.
        const int end = 10;
        EXPECT_EQ(ctl.setPlayRange(&src, c.start, end, c.speed), c.result) << c.start << " " << c.speed;
        EXPECT_EQ(host->calls(), c.calls) << c.start << " " << c.speed;
    }
}

// Times here are in milliseconds since 1970. The first range is only recorded, and later requests
// seek only when their start differs from the recorded one. A start or end of 0 causes no seek.
TEST_F(BasecFixture, AbsoluteRequestsRecordTheFirstRangeAndSeekOnlyElsewhere) {
    ready();
    struct Step {
        uint64_t start, end;
        bool seeks;
    } steps[] = {
        {1700000000000ULL, 1700000060000ULL, false},  // first: recorded
        {1700000000000ULL, 1700000060000ULL, false},  // same start
        {0, 1700000060000ULL, false},
        {1700000010000ULL, 0, false},
        {1700000030500ULL, 1700000060000ULL, true},
    };
    // The steps share one controller, so their order matters: the last one seeks only because the
    // first has been recorded. Its 1700000030500 ms become 1700000030 s, with the half second
    // dropped.
    for (const Step& s : steps) {
        host->clearCalls();
        EXPECT_EQ(ctl.setPlayRange(&src, s.start, s.end, 1.0f), 0);
        const auto seeks = withPrefix(host->calls(), "seekByTime");
        if (s.seeks)
            EXPECT_EQ(seeks, std::vector<std::string>{"seekByTime " +
                                                      timeText(vodplay::zeroTime() + 1700000030)});
        else
            EXPECT_TRUE(seeks.empty()) << s.start;
        EXPECT_TRUE(contains(host->calls(), "setSpeed 1"));
    }
}

// Walks one controller through its states, where the same start call means start, resume, play
// again or refusal. Each block relies on the state left by the one before.
TEST_F(BasecFixture, StartFollowsThePlayState) {
    ready();
    corvalent_test::LogCapture logs;
    EXPECT_EQ(startNow(), 0);
    EXPECT_EQ(host->calls(), std::vector<std::string>{"start"});
    // Playing: refused unless the source asks for a resume.
    EXPECT_EQ(startNow(), -1);
    EXPECT_EQ(logs.countContaining("vod stream has already been started"), 1u);
    // This option takes effect without another init, unlike the two that init reads.
    host->options[IVodStreamSource::VOD_OPT_START_RESUMES] = 1;
    host->clearCalls();
    EXPECT_EQ(startNow(), 0);
    EXPECT_EQ(host->calls(), std::vector<std::string>{"resume"});
    // End of the file: play again.
    ctl.onFilePlayComplete();
    host->clearCalls();
    EXPECT_EQ(startNow(), 0);
    EXPECT_EQ(host->calls(), std::vector<std::string>{"newPlay"});
    ctl.onFilePlayComplete();
    // The source refuses to play again, which makes start fail.
    host->newPlayResult = false;
    EXPECT_EQ(startNow(), -1);
    EXPECT_EQ(logs.countContaining("vod stream Play repeat failed!"), 1u);
    // Paused with a failing resume.
    EXPECT_EQ(ctl.pause(&src), 0);
    host->resumeResult = -1;
    EXPECT_EQ(startNow(), -1);
    // A failed resume leaves the state paused, so start can be tried again.
    EXPECT_EQ(ctl.playState(), vodplay::kStatePaused);
    // Stopped for good.
    StreamFrameProc none;
    IVodSrcControler::FrameProc fp;
    // Stopping is final for this controller: the start after it is refused, not turned into a
    // resume.
    ctl.stop(&src, 1, fp, nullptr, nullptr);
    EXPECT_EQ(host->calls().back(), "stop");
    EXPECT_EQ(startNow(), -1);
    EXPECT_EQ(logs.countContaining("vod stream has already been stopped"), 1u);
}

// The state must not move to playing when the source fails to start, or the next try would be
// refused as already started.
TEST_F(BasecFixture, FirstStartFailureLeavesItNew) {
    ready();
    host->startResult = -1;
    corvalent_test::LogCapture logs;
    EXPECT_EQ(startNow(), -1);
    EXPECT_EQ(logs.countContaining("vod start streamsource failed."), 1u);
    EXPECT_EQ(ctl.playState(), vodplay::kStateNew);
}

// The answer is in microseconds from the beginning of the file. Before playback it comes from the
// stored range; while playing the start is the source's current time.
TEST_F(BasecFixture, PauseAndNptAnswer) {
    ready();
    host->pauseResult = -1;
    EXPECT_EQ(ctl.pause(&src), -1);
    host->pauseResult = 0;
    ASSERT_EQ(npt(10, 40, 1.0f), 0);
    uint64_t s = 1, e = 1;
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, false), 0);  // new: from the play range
    EXPECT_EQ(s, 10000000u);
    EXPECT_EQ(e, 40000000u);
    ASSERT_EQ(startNow(), 0);
    host->currentTime = at(25);
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, false), 0);
    EXPECT_EQ(s, 25000000u);
    // With the last argument true the start of the range is given, 10 s, although the source is at
    // 25 s.
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, true), 0);
    EXPECT_EQ(s, 10000000u);
    host->getTimeResult = -1;
    // The current time is needed here and the source can't give it, so the answer fails.
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, false), -1);
    RangeClockTime cs{}, ce{};
    // The clock form gives the same stored range as a date: the file begins at 10:00:00, so 10 s
    // and 40 s show up as the seconds.
    EXPECT_EQ(ctl.getPlayRange(cs, ce), 0);
    EXPECT_EQ(cs.year, 2026);
    EXPECT_EQ(cs.second, 10);
    EXPECT_EQ(ce.second, 40);
    std::string text;
    ctl.getRangeText(text);
    EXPECT_EQ(text,
              "playtime:2026-01-02 10:00:10 to 2026-01-02 10:00:40, filetime:2026-01-02 10:00:00 to 2026-01-02 "
              "10:01:00");
}

// A null source has to be refused in every form of request. The variable types choose the
// overload: int64_t for bytes, int for indexes and uint64_t for milliseconds.
TEST_F(BasecFixture, WithoutSourceEveryControlFails) {
    IVodStreamSource* none = nullptr;
    uint8_t out = 0;
    EXPECT_EQ(ctl.start(&none, nullptr, nullptr, 1, proc, nullptr, sourceProc), -1);
    EXPECT_EQ(ctl.pause(&none), -1);
    EXPECT_EQ(ctl.streamControl(&none, Json::Value(1)), -1);
    EXPECT_EQ(ctl.setPlayRange(&none, 1000000, ~0ULL, 1.0f, 0.0f, false, &out, true, nullptr), -1);
    const int64_t b = 0, e = 0;
    EXPECT_EQ(ctl.setPlayRange(&none, b, e, 1.0f, false, &out), -1);
    const int i = 0;
    EXPECT_EQ(ctl.setPlayRange(&none, i, i, 1.0f), -1);
    const uint64_t ms = 5;
    EXPECT_EQ(ctl.setPlayRange(&none, ms, ms, 1.0f), -1);
    ctl.onInitSdpSuccess(&none, 0);  // logged only
}

// ---- CVodSrcZelControler ----

struct ZelFixture : ::testing::Test {
    // Owned by the fixture like the host above. There is no common preparation here; each test
    // makes the calls it needs.
    ScriptedVodSource* host = new ScriptedVodSource();
    IVodStreamSource* src = host;
    CVodSrcZelControler ctl;
    uint8_t iframeOut = 9;
    StreamFrameProc sourceProc;
    IVodSrcControler::FrameProc proc;
    void TearDown() override { host->destroy(); }
};

// This controller hands requests to the source as they are, without clamping or seeking. The kind
// in each recorded line tells the form of the request: 0 for time from the beginning, 1 for clock
// time, 2 for bytes and 4 for indexes.
TEST_F(ZelFixture, RequestsGoWholeToTheSource) {
    EXPECT_EQ(ctl.init(&src, 1), 0);
    const uint64_t ms = 123;
    EXPECT_EQ(ctl.setPlayRange(&src, ms, ms, 1.0f), 0);
    EXPECT_TRUE(host->calls().empty());  // absolute: nothing

    PlayInfo info;
    EXPECT_EQ(ctl.setPlayRange(&src, 12500000, ~0ULL, 2.0f, 8.0f, true, &iframeOut, true, &info), 0);
    const int idx0 = 2, idx1 = 9;
    EXPECT_EQ(ctl.setPlayRange(&src, idx0, idx1, 1.0f), 0);
    const int64_t b0 = 10, b1 = 20;
    EXPECT_EQ(ctl.setPlayRange(&src, b0, b1, 1.0f, false, &iframeOut), 0);
    EXPECT_EQ(iframeOut, 0);
    RangeClockTime c0{2026, 1, 2, 10, 0, 0, 0}, c1{};
    EXPECT_EQ(ctl.setPlayRange(&src, c0, c1, 4.0f, 2.0f, true, &iframeOut), 0);
    EXPECT_EQ(iframeOut, 1);
    // 12500000 microseconds are recorded as 12, and the open end as -1. The order is that of the
    // requests above; the absolute one has left no entry.
    EXPECT_EQ(host->calls(), (std::vector<std::string>{
                                 "setPlayInfo kind 0 12 -1 speed 2 iframe 1 info",
                                 "setPlayInfo kind 4 2 9 speed 1 iframe 0 noinfo",
                                 "setPlayInfo kind 2 10 20 speed 1 iframe 0 noinfo",
                                 "setPlayInfo kind 1 2026-10 0 speed 4 iframe 1 noinfo",
                             }));
    host->setPlayInfoResult = -1;
    iframeOut = 5;
    EXPECT_EQ(ctl.setPlayRange(&src, b0, b1, 1.0f, true, &iframeOut), -1);
    // A request that fails leaves the caller's output alone, as the 5 shows.
    EXPECT_EQ(iframeOut, 5);
}

// The controller remembers the requested times and answers from them, with the end cut to the
// file's length. For 60 seconds an end of 90000000 becomes 60000000, and an open end becomes the
// same.
TEST_F(ZelFixture, NptAnswerIsBoundedByTheFileLength) {
    host->fileSeconds = 60;
    ctl.onInitSdpSuccess(&src, 0);
    struct Case {
        const char* what;
        uint64_t reqStart, reqEnd;
        uint64_t start, end;
    } cases[] = {
        {"no remembered end", 5000000, ~0ULL, 5000000, 60000000},
        {"end inside the file", 5000000, 30000000, 5000000, 30000000},
        {"end beyond the file", 5000000, 90000000, 5000000, 60000000},
    };
    for (const Case& c : cases) {
        // A new controller for each case, because the answer depends on the request it remembers.
        CVodSrcZelControler z;
        z.onInitSdpSuccess(&src, 0);
        ASSERT_EQ(z.setPlayRange(&src, c.reqStart, c.reqEnd, 1.0f, 1.0f, false, &iframeOut, true, nullptr), 0);
        uint64_t s = 0, e = 0;
        EXPECT_EQ(z.getPlayRange(&src, s, e, true), 0) << c.what;
        EXPECT_EQ(s, c.start) << c.what;
        EXPECT_EQ(e, c.end) << c.what;
    }
    // An open start asks the source where it plays.
    host->playInfoAnswer.type = RangeInfo::rangeTypeNpt;
    // 7.5 seconds come back as 7500000 microseconds.
    host->playInfoAnswer.value.npt.start = 7.5;
    uint64_t s = 0, e = 0;
    ASSERT_EQ(ctl.setPlayRange(&src, ~0ULL, ~0ULL, 1.0f, 1.0f, false, &iframeOut, true, nullptr), 0);
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, false), 0);
    EXPECT_EQ(s, 7500000u);
    EXPECT_EQ(e, 60000000u);
    host->playInfoAnswer.value.npt.start = 1e300;  // nonsense from the host
    // 1e300 seconds fit no 64-bit count, so the start falls back to 0 and the call still succeeds.
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, false), 0);
    EXPECT_EQ(s, 0u);
    host->playInfoAnswer.value.npt.start = 7.5;
    host->getPlayInfoResult = -1;
    EXPECT_EQ(ctl.getPlayRange(&src, s, e, false), 0);
    // When the source can't say where it plays, the start is 0 as well. A caller can't tell this
    // from a source that stands at the beginning.
    EXPECT_EQ(s, 0u);
    int64_t b = 0, be = 0;
    // There is no answer in byte positions.
    EXPECT_EQ(ctl.getPlayRange(b, be), -1);
}

// Once a start has succeeded, later starts resume, even after a stop. This differs from the other
// controller, where a stop is final.
TEST_F(ZelFixture, StartOnceThenResume) {
    EXPECT_EQ(ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc), 0);
    ctl.stop(&src, 1, proc, nullptr, nullptr);
    EXPECT_EQ(ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc), 0);
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"start", "stop", "resume"}));
    EXPECT_EQ(ctl.streamControl(&src, Json::Value(3)), 7);
    host->pauseResult = -1;
    EXPECT_EQ(ctl.pause(&src), -1);
    CVodSrcZelControler other;
    host->startResult = -1;
    EXPECT_EQ(other.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc), -1);
    // A failed start does not count as the first one, so the next call would start and not resume.
    EXPECT_FALSE(other.started());
}

}  // namespace

namespace {

// A host that plays a short file to its end from inside start, on the calling thread.
class InstantEndSource : public ScriptedVodSource {
public:
    // Has to be set before start is called, since start uses it without a check.
    CVodSrcBasecControler* controler = nullptr;
    // The base class runs first, so the call is recorded before the end of the file is reported.
    int start(StreamFrameProc proc) override {
        ScriptedVodSource::start(proc);
        controler->onFilePlayComplete();
        return 0;
    }
};

// The end arrives before the source's start has returned. If the controller set the state to
// playing after that call, it would wipe out the end and the second start would be refused as
// already started. Holding a plain mutex that the end report also takes during the call would
// deadlock.
TEST(VodBasecThreads, EndOfFileReportedFromInsideStartStands) {
    CVodSrcBasecControler ctl;
    InstantEndSource* host = new InstantEndSource();
    host->controler = &ctl;
    IVodStreamSource* src = host;
    ASSERT_EQ(ctl.init(&src, 1), 0);
    StreamFrameProc sourceProc;
    IVodSrcControler::FrameProc proc;
    EXPECT_EQ(ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc), 0);
    EXPECT_EQ(ctl.playState(), vodplay::kStateFileComplete) << "not overwritten by the start that ran it";
    EXPECT_EQ(ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc), 0);
    EXPECT_EQ(host->calls().back(), "newPlay");
    host->destroy();
}

// The host's event thread reports the end while the control thread pauses and starts.
TEST(VodBasecThreads, EventThreadAndControlThreadShareThePlayState) {
    CVodSrcBasecControler ctl;
    ScriptedVodSource* host = new ScriptedVodSource();
    IVodStreamSource* src = host;
    ASSERT_EQ(ctl.init(&src, 1), 0);
    StreamFrameProc sourceProc;
    IVodSrcControler::FrameProc proc;
    ASSERT_EQ(ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc), 0);
    // The thread uses ctl by reference, so it must be joined before ctl goes out of scope.
    std::thread events([&] {
        for (int i = 0; i < 2000; ++i) ctl.onFilePlayComplete();
    });
    for (int i = 0; i < 2000; ++i) {
        // Results are not checked, because they depend on which thread comes first.
        ctl.pause(&src);
        ctl.start(&src, nullptr, nullptr, 1, proc, nullptr, sourceProc);
    }
    events.join();
    const int state = ctl.playState();
    // Any of these three can be the last state written. New, stopped or some other value would
    // mean that the shared state was damaged.
    EXPECT_TRUE(state == vodplay::kStatePlaying || state == vodplay::kStatePaused ||
                state == vodplay::kStateFileComplete)
        << state;
    host->destroy();
}

}  // namespace
