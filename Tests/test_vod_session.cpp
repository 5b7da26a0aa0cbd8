// Playback sessions over a scripted host source: each kind of play request
// reaches the controller the host chose, the play answer reports the range the
// controller holds, and stopping and ending the session stop and end the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Media/MediaSessionImpl.h"
#include "support/LogCapture.h"
#include "support/SessionFakes.h"
#include "support/VodFakes.h"

using namespace Norvi::Corvalent;
using namespace corvalent_test;
using Norvi::Ostrel::CTime;

namespace {

// The creation callback is a plain function pointer and can't capture the fixture, so the host
// reaches it through this global. open() must set it before the sender is opened.
ScriptedVodSource* gHost = nullptr;
IVodStreamSource* makeHost(const char*) { return gHost; }

// Finds a call anywhere in the record and ignores order. Where order matters, the tests look at
// front() or back() instead.
bool has(const std::vector<std::string>& calls, const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
}

struct VodSession : ::testing::Test {
    // Shared with the host, so the "destroy" entry can still be read after the host is gone.
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    // Raw pointer: once open() has handed the host over, ending the session destroys it, so it
    // must not be used after s.reset().
    ScriptedVodSource* host = nullptr;
    FakeTransportChannel ch;
    RecordingObserver observer;
    // Declared last so that it is destroyed first, while the channel and observer it was given
    // pointers to still exist.
    SessionPtr s;

    void SetUp() override {
        initCorvalentParseCreaterComponent();
        host = new ScriptedVodSource(log);
        host->packetType = 0;
        host->fileBegin = CTime(2026, 5, 1, 12, 0, 0);
        host->fileEnd = host->fileBegin + 120;
        host->fileBeginPos = 0;
        host->fileEndPos = 90000;
        host->currentTime = host->fileBegin + 30;
    }
    // With zel set, the host option has to be in place before the sender opens. The calls made
    // while opening are dropped at the end, so a test sees what its own requests cause.
    void open(bool zel = false) {
        if (zel) host->options[IVodStreamSource::VOD_OPT_ZEL_CONTROLER] = 1;
        gHost = host;
        s.reset(CMediaSession::create(&observer));
        ASSERT_TRUE(openVodVideoSender(*s, &ch, "vod/session?token=secret", VodStreamCreateProc(&makeHost), *host));
        host->clearCalls();
    }
};

TEST_F(VodSession, EachRangeKindReachesTheSourceAndTheAnswerReportsIt) {
    // Created before open() so that lines logged while the session opens, when the id is passed
    // in, are captured too.
    LogCapture logs;
    open();
    MediaPlayInfoResponse pr;
    // NPT 10 s .. 40 s at speed 2.
    MediaPlayInfoRequest npt;
    npt.mediaIndex = -1;
    npt.rangeType = 0;
    // NPT seconds count from fileBegin: 12:00:00 + 10 s gives the seek to 12:00:10, and + 40 s the
    // limit 12:00:40.
    npt.range.npt.start = 10.0;
    npt.range.npt.end = 40.0;
    npt.speed = 2.0;
    ASSERT_EQ(s->playMedia(npt, pr), 0);
    auto calls = host->calls();
    EXPECT_TRUE(has(calls, "setSpeed 2"));
    EXPECT_TRUE(has(calls, "seekByTime 2026-05-01 12:00:10"));
    EXPECT_TRUE(has(calls, "limit 2026-05-01 12:00:10 2026-05-01 12:00:40"));
    EXPECT_TRUE(has(calls, "enable 0"));
    EXPECT_EQ(pr.range.type, 0u);
    EXPECT_EQ(pr.range.value.npt.start, 10.0);
    EXPECT_EQ(pr.range.value.npt.end, 40.0);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    EXPECT_TRUE(host->started());

    // A clock range while playing: pause, then the new range from the clock records.
    host->clearCalls();
    MediaPlayInfoRequest clock;
    clock.mediaIndex = -1;
    clock.rangeType = 1;
    clock.range.clock.start = RangeClockTime{2026, 5, 1, 12, 1, 0, 0};
    clock.range.clock.end = RangeClockTime{2026, 5, 1, 12, 1, 30, 0};
    ASSERT_EQ(s->playMedia(clock, pr), 0);
    calls = host->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "pause");
    EXPECT_TRUE(has(calls, "seekByTime 2026-05-01 12:01:00"));
    EXPECT_EQ(pr.range.type, 1u);
    EXPECT_EQ(pr.range.value.clock.start.minute, 1);
    EXPECT_EQ(pr.range.value.clock.end.second, 30);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    // The host was already started by the first startStreaming, so this one has to end in a
    // resume.
    EXPECT_EQ(host->calls().back(), "resume");

    // A byte range in reverse: ends at the requested end.
    host->clearCalls();
    // Lies outside the requested 1000..8000, so a reported start of 1000 can't be the current
    // position.
    host->currentPos = 500;
    MediaPlayInfoRequest bytes;
    bytes.mediaIndex = -1;
    bytes.rangeType = 2;
    bytes.range.byte.start = 1000;
    bytes.range.byte.end = 8000;
    // Reverse play starts from the upper end: the limit stays 1000 to 8000, but the seek goes to
    // 8000.
    bytes.speed = -1.0;
    ASSERT_EQ(s->playMedia(bytes, pr), 0);
    calls = host->calls();
    EXPECT_TRUE(has(calls, "limit 1000 8000"));
    EXPECT_TRUE(has(calls, "seekByByte 8000"));
    EXPECT_EQ(pr.range.type, 2u);
    EXPECT_EQ(pr.range.value.byte.start, 1000u);
    EXPECT_EQ(pr.range.value.byte.end, 8000u);

    // No range kind given: the byte range goes on.
    host->clearCalls();
    MediaPlayInfoRequest none;
    none.mediaIndex = -1;
    // Relies on the byte request before it: the session keeps that range kind between plays, so
    // the answer is still type 2.
    none.rangeType = 9;
    none.speed = 1.0;
    ASSERT_EQ(s->playMedia(none, pr), 0);
    EXPECT_EQ(pr.range.type, 2u);

    // An index request at speed 0 is refused.
    MediaPlayInfoRequest index;
    index.mediaIndex = -1;
    index.rangeType = 4;
    index.range.index.start = 3;
    index.speed = 0.0;
    EXPECT_EQ(s->playMedia(index, pr), -1);

    MediaStopInfoRequest stop;
    // Stopping leaves the host alive, so started() can still be asked. It is destroyed when the
    // session is reset.
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(log->count("stop"), 1);
    EXPECT_FALSE(host->started());
    s.reset();
    EXPECT_EQ(log->count("destroy"), 1);
    EXPECT_EQ(logs.countContaining("secret"), 0u) << "the id's token is never logged";
    // Shows that the id's path was logged, so the zero count above doesn't come from an empty log.
    EXPECT_GT(logs.countContaining("vod/session"), 0u);
}

TEST_F(VodSession, ZelHostGetsWholeRequests) {
    host->fileSeconds = 120;
    open(true);
    MediaPlayInfoResponse pr;
    MediaPlayInfoRequest npt;
    npt.mediaIndex = -1;
    npt.rangeType = 0;
    // This host takes whole seconds: 12.7 is passed on and reported as 12, and the open end 0.0 is
    // passed as -1.
    npt.range.npt.start = 12.7;
    npt.range.npt.end = 0.0;  // open
    npt.speed = 4.0;
    npt.iFrameOnly = 1;
    ASSERT_EQ(s->playMedia(npt, pr), 0);
    EXPECT_TRUE(has(host->calls(), "setPlayInfo kind 0 12 -1 speed 4 iframe 1 info"));
    EXPECT_EQ(pr.range.value.npt.start, 12.0);
    EXPECT_EQ(pr.range.value.npt.end, 120.0) << "the file length";
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    EXPECT_EQ(log->count("start"), 1);
    // Absolute requests are the host's own business.
    host->clearCalls();
    MediaPlayInfoRequest abs;
    abs.mediaIndex = -1;
    abs.rangeType = 5;
    abs.range.absolute.start = 1000;
    abs.range.absolute.end = 2000;
    ASSERT_EQ(s->playMedia(abs, pr), 0);
    // The play succeeds without a single host call; the record was cleared first because the NPT
    // play had filled it.
    EXPECT_EQ(host->calls(), std::vector<std::string>{});
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(log->count("stop"), 1);
}

TEST_F(VodSession, EndOfFileReachesTheHostObserver) {
    open();
    MediaPlayInfoResponse pr;
    MediaPlayInfoRequest npt;
    npt.mediaIndex = -1;
    ASSERT_EQ(s->playMedia(npt, pr), 0);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    host->emit(3);
    size_t ends = 0;
    // Adds one for each event that is both flagged sdpEvent and numbered 3. It is read right after
    // emit(), so the event must have arrived by the time that returns.
    for (const auto& e : observer.events()) ends += e.sdpEvent && e.event == 3;
    EXPECT_EQ(ends, 1u);
    // The next start plays the file again.
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    // Exactly one: the first start must not call newPlay, only the one after the end of the file,
    // with no new playMedia between them.
    EXPECT_EQ(log->count("newPlay"), 1);
}

}  // namespace
