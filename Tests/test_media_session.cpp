// The media session's lifecycle against a recording observer, a scripted host
// live source and a recording transport channel: the host order from create to
// destroy, each refusal with its log text, the play responses of a live session,
// the stop of one media and of all, the sharing of one live source by sessions
// (one observer for all of them too) and the event routing to the host.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Util/FrameState.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/NTimer.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeTransportChannel;
using corvalent_test::LogCapture;
using corvalent_test::RecordingObserver;
using corvalent_test::SessionDeleter;
using corvalent_test::SessionPtr;
using corvalent_test::playAllMedia;
using corvalent_test::SourceFactory;

namespace {

// The description the fake source emits as event 0. Tests compare it with the text an observer
// receives, so emitter and checks share this one constant.
const std::string kSdp = corvalent_test::avSdp("t");

// Builds a frame of n payload bytes, each set to the type value. Types are plain characters here
// ('I', 'P', 'A'), so a recorded frame can be recognised by its type alone.
CMediaFrame frameOf(int type, size_t n = 32) {
    CMediaFrame f(static_cast<unsigned>(n), 0);
    f.resize(static_cast<unsigned>(n));
    std::memset(f.getBuffer(), type, n);
    f.setType(type);
    return f;
}

// One host with its source factory, observer and channel; sessions made on demand.
class SessionTest : public ::testing::Test {
public:
    // Runs before each test body, so both components are set up before the first session exists.
    void SetUp() override {
        initCorvalentParseCreaterComponent();
        initCorvalentFrameStateComponent();
    }

    // Asks for a session that sends data out. Receiving tests reuse the request and overwrite
    // flags with kDataIn.
    MediaCreateInfoRequest liveRequest(const char* id) { return corvalent_test::liveCreateRequest(id, factory.proc(), kDataOut); }
    static MediaConfigInfoRequest sendConfig(int index, int pkttype, uint32_t channel) {
        return corvalent_test::mediaConfigRequest(index, kDirectionSend, pkttype, channel);
    }
    // create, setTransport, createMedia, and the source's description.
    SessionPtr bound(const char* id, RecordingObserver* obs, FakeTransportChannel* ch, bool describe = true) {
        // The checks here are EXPECT, not ASSERT: a fatal gtest assertion does a bare return,
        // which cannot compile in a function that returns a SessionPtr.
        SessionPtr s(CMediaSession::create(obs));
        EXPECT_EQ(s->setTransport(ch, nullptr), 0);
        EXPECT_EQ(s->createMedia(liveRequest(id)), 0);
        // The description is emitted once per source, not once per session. A second session of
        // the same id joins a source that is already described, and emitting again would give the
        // earlier sessions an extra event. With describe false the session stays bound to a source
        // that has said nothing yet.
        if (describe && factory.last && !described) {
            factory.last->emit(0, kSdp);
            described = true;
        }
        return s;
    }
    // Two sending media (0 video on channel 0, 1 audio on channel 2), played and streaming.
    SessionPtr streaming(const char* id, RecordingObserver* obs, FakeTransportChannel* ch, int pkttype = 0) {
        // Configure, play, then start is the order the tests rely on: configMedia sets up the
        // media, playMedia enables them in the source, and startStreaming needs the description
        // that bound() has emitted. The empty FrameProc means no hook sees the frames.
        SessionPtr s = bound(id, obs, ch);
        MediaConfigInfoResponse resp;
        EXPECT_EQ(s->configMedia(sendConfig(0, pkttype, 0), resp), 0);
        EXPECT_EQ(s->configMedia(sendConfig(1, pkttype, 2), resp), 0);
        MediaPlayInfoResponse pr;
        EXPECT_EQ(playAllMedia(*s, pr), 0);
        EXPECT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
        return s;
    }
    // Pushes one frame through the newest source to whichever sessions listen to it. The ASSERT
    // leaves only this helper, not the calling test.
    void deliver(int index, int type) {
        CMediaFrame f = frameOf(type);
        ASSERT_NE(factory.last, nullptr);
        factory.last->deliver(index, f);
    }

    // Sessions are locals of the test bodies, so they are gone before this member, whose proc they
    // were created with, is destroyed. Its last points to the newest source, the one that
    // deliver() and emit() calls act on.
    SourceFactory factory;
    // Set once the current source has its description. A test that expects a further source has to
    // reset it, or bound() emits nothing and startStreaming is refused.
    bool described = false;
};

// Builds the implementation class directly, since its records cannot be read through the
// CMediaSession pointer that create() returns.
TEST(MediaSessionRecord, DefaultsOfANewSession) {
    RecordingObserver obs;
    CMediaSessionImpl s(nullptr, &obs);
    const MediaDataInfo& d = s.m_data_info;
    EXPECT_EQ(d.need_rtcp, 1);
    EXPECT_EQ(d.packet_type, -1);
    EXPECT_EQ(d.data_src_type, 2u);
    EXPECT_EQ(d.data_src, nullptr);
    // Unset channels and directions are all ones, not zero, because 0 is a usable channel:
    // streaming() sends media 0 on it.
    for (const MediaInfo& m : d.media_info) {
        EXPECT_EQ(m.data_direction, ~0u);
        EXPECT_EQ(m.rtp_channel, ~0u);
        EXPECT_EQ(m.rtcp_channel, ~0u);
        EXPECT_EQ(m.enable.load(), 0);
    }
    for (int32_t v : s.m_senderSsrc) EXPECT_EQ(v, -1);
    EXPECT_EQ(s.m_timeZone, 13u);
    EXPECT_EQ(s.m_extFrameType, 99u);
    EXPECT_EQ(s.m_dfilp, 1);
    EXPECT_EQ(s.m_mediaflow.calcunit, 10485760u);
    EXPECT_EQ(s.m_lossThreshold, 60000u);
    EXPECT_EQ(s.m_nackSenderConfig.capability, 100u);
    EXPECT_EQ(d.source_param.checkFlag, 1);
}

// Converting a double outside the target's range to an integer is undefined in C++, so both ends
// need a clamp. Negative and NaN times give 0, and times too large for 64 bits give the maximum.
// 12.7 s becomes 12700000 us, while 1e12 s is 1e18 us and still fits below the limit of about
// 1.8e19.
TEST(MediaSessionRecord, NptTimesBecomeClampedMicroseconds) {
    const struct {
        double seconds;
        uint64_t us;
    } cases[] = {
        {0.0, 0},
        {12.7, 12700000},
        {-3.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e30, ~0ULL},
        {std::numeric_limits<double>::infinity(), ~0ULL},
        {1e12, 1000000000000000000ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(nptToMicroseconds(c.seconds), c.us) << c.seconds;
}

TEST_F(SessionTest, HostOrderFromCreateToDestroy) {
    // Declared before the session so that it also captures the lines logged while the session is
    // created and destroyed. The checks at the end search the whole run.
    LogCapture logs;
    RecordingObserver obs;
    FakeTransportChannel ch;
    SessionPtr s(CMediaSession::create(&obs));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    EXPECT_TRUE(ch.hasMediaCallback());
    EXPECT_EQ(ch.frameStateCalls, 1);

    // The id carries a query part on purpose. The host source gets the full id and GetDataSrcRef
    // looks it up by the full id, but log lines must show only the part before the question mark.
    MediaCreateInfoRequest create = liveRequest("cam-1?token=s3cret");
    // These three values reach the host source as options 0, 1 and 3 between its creation and its
    // init. The call list at the end of the test checks that order.
    create.checkFlag = 0;
    create.sourceValue = 7;
    create.sourceText = "text";
    ASSERT_EQ(s->createMedia(create), 0);
    ASSERT_NE(factory.last, nullptr);
    // createMedia has already made the source, so the list is set on it directly as well. It has
    // to be there before configMedia, which answers with the entry at the media's index.
    factory.ssrcList = {0x11111111u, 0x22222222u};
    factory.last->ssrcList = factory.ssrcList;
    factory.last->emit(0, kSdp);

    MediaConfigInfoResponse resp;
    ASSERT_EQ(s->configMedia(sendConfig(0, 0, 0), resp), 0);
    EXPECT_EQ(resp.mediaIndex, 0);
    EXPECT_EQ(resp.ssrc, 0x11111111u) << "the host source's SSRC of the media";
    ASSERT_EQ(s->configMedia(sendConfig(1, 0, 2), resp), 0);
    EXPECT_EQ(resp.ssrc, 0x22222222u);

    MediaPlayInfoRequest play;
    // Index -1 addresses all media of the session at once.
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(s->getPlayResponseInfo(play, pr), 0);
    // Tracks of configured media carry their own index as id. A track that was not configured,
    // such as 2 here, reads -1.
    EXPECT_EQ(pr.trackInfo[0].trackId, 0);
    EXPECT_EQ(pr.trackInfo[1].trackId, 1);
    EXPECT_EQ(pr.trackInfo[2].trackId, -1);
    EXPECT_EQ(pr.trackInfo[1].ssrc, 0x22222222u);
    // The play response only reports: the play itself enables the media in the source.
    EXPECT_EQ(factory.log->count("enable 0"), 0);
    MediaPlayInfoResponse pr2;
    ASSERT_EQ(s->playMedia(play, pr2), 0);
    EXPECT_EQ(factory.log->count("enable 0"), 1);
    EXPECT_EQ(factory.log->count("enable 1"), 1);
    EXPECT_EQ(pr2.trackInfo[0].ssrc, pr.trackInfo[0].ssrc) << "one SSRC per media";
    ASSERT_EQ(s->playMedia(play, pr2), 0);
    EXPECT_EQ(factory.log->count("enable 0"), 1) << "a playing media is not enabled twice";

    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    deliver(1, 'A');
    deliver(0, 'P');  // before the first key frame: held back
    deliver(0, 'I');
    deliver(0, 'P');
    std::vector<corvalent_test::SentFrame> sent = ch.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, 'A');
    EXPECT_EQ(sent[0].channel, 2);
    EXPECT_EQ(sent[1].type, 'I');
    EXPECT_EQ(sent[1].channel, 0);
    EXPECT_EQ(sent[1].flag, 1);
    EXPECT_EQ(sent[2].type, 'P');
    EXPECT_EQ(CMediaSession::GetDataSrcRef("cam-1?token=s3cret"), 1);

    MediaStopInfoRequest stop;
    stop.mediaIndex = 0;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(factory.log->count("disable 0"), 1);
    EXPECT_TRUE(ch.hasMediaCallback()) << "media 1 still runs";
    // Forgets the three frames sent earlier, so that the next count covers only what passes after
    // media 0 was stopped.
    ch.clearSent();
    // The fake source still delivers media 0 after the disable, so the session itself has to drop
    // the frame.
    deliver(0, 'I');
    deliver(1, 'A');
    ASSERT_EQ(ch.sent().size(), 1u);
    EXPECT_EQ(ch.sent()[0].type, 'A');

    // Stopping the last running media ends the whole flow: the session takes its callback off the
    // channel, the source is stopped and the id leaves the table of sources.
    stop.mediaIndex = 1;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(factory.log->count("disable 1"), 1);
    EXPECT_FALSE(ch.hasMediaCallback()) << "the channel no longer calls the session";
    EXPECT_EQ(factory.log->count("stop"), 1);
    // An id without a source gives -1, not 0.
    EXPECT_EQ(CMediaSession::GetDataSrcRef("cam-1?token=s3cret"), -1);
    s.reset();
    EXPECT_EQ(factory.log->count("destroy"), 1);

    // Only the first five calls are compared in order. Later ones are counted by name, so extra
    // calls during streaming do not break the test.
    const std::vector<std::string> calls = factory.log->get();
    const std::vector<std::string> head(calls.begin(), calls.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"create cam-1?token=s3cret", "option 0=0", "option 1=7", "option 3=text",
                                              "init"}));
    EXPECT_EQ(logs.countContaining("s3cret"), 0u) << "source ids are logged without their query part";
    EXPECT_GT(logs.countContaining("cam-1"), 0u);
    EXPECT_GT(logs.countContaining("create MediaSession, impl:"), 0u);
    EXPECT_GT(logs.countContaining("destory MediaSession"), 0u);
}

// A session given only the channel, configured with c.
int configOnChannel(FakeTransportChannel& ch, const MediaConfigInfoRequest& c) {
    // No createMedia here, so the session has a channel but neither source nor sink. A valid
    // sending configuration therefore gets as far as the missing data source and is refused there,
    // while a bad index or packet type is refused with a text of its own.
    SessionPtr s(CMediaSession::create(nullptr));
    s->setTransport(&ch, nullptr);
    MediaConfigInfoResponse r;
    return s->configMedia(c, r);
}

// Each refusal: its result and its log line.
TEST_F(SessionTest, RefusalsWithTheirTexts) {
    // Each call builds its own session, provokes one refusal and returns the result of the step
    // under test. Every case expects -1, so a failing preparation step returns 99 or 98 instead
    // and cannot pass for the refusal.
    struct Case {
        const char* name;
        std::function<int(SessionTest&, FakeTransportChannel&)> call;
        const char* text;
    };
    const Case cases[] = {
        {"null channel",
         [](SessionTest&, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             return s->setTransport(nullptr, nullptr);
         },
         "init failed, invalid parameter."},
        {"media callback refused",
         [](SessionTest&, FakeTransportChannel& ch) {
             // Makes the fake channel refuse the callback registration, which setTransport has to
             // report as its own failure.
             ch.mediaCallbackResult = -1;
             SessionPtr s(CMediaSession::create(nullptr));
             return s->setTransport(&ch, nullptr);
         },
         "set media callback failed."},
        {"config before transport",
         [](SessionTest& t, FakeTransportChannel&) {
             // The configuration itself is a valid one. It is refused only because setTransport
             // was not called first.
             SessionPtr s(CMediaSession::create(nullptr));
             MediaConfigInfoResponse r;
             return s->configMedia(t.sendConfig(0, 0, 0), r);
         },
         "config info invalid for session("},
        {"config media 8",
         [](SessionTest& t, FakeTransportChannel& ch) { return configOnChannel(ch, t.sendConfig(8, 0, 0)); },
         "config info invalid for session("},
        {"packet type -1",
         [](SessionTest& t, FakeTransportChannel& ch) { return configOnChannel(ch, t.sendConfig(0, -1, 0)); },
         "packet type = -1, config type = -1"},
        {"media 1 of another packet type",
         [](SessionTest& t, FakeTransportChannel& ch) {
             // The first configured media fixes the packet type of the session. Media 0 sets it to
             // 2, so media 1 with type 7 is refused.
             SessionPtr s = t.bound("refuse-type", nullptr, &ch);
             MediaConfigInfoResponse r;
             if (s->configMedia(t.sendConfig(0, 2, 0), r) != 0) return 99;
             // The result is kept while the session is stopped. A default MediaStopInfoRequest
             // stops all media and gives up the source before the case returns.
             const int ret = s->configMedia(t.sendConfig(1, 7, 2), r);
             MediaStopInfoRequest stop;
             s->stopMedia(stop);
             return ret;
         },
         "packet type = 2, config type = 7"},
        {"sending media without a data source",
         [](SessionTest& t, FakeTransportChannel& ch) { return configOnChannel(ch, t.sendConfig(0, 2, 0)); },
         "set packet attr failed. packet_type:2, data source: (nil)"},
        {"data sink cannot convert to the destination asked for",
         [](SessionTest& t, FakeTransportChannel& ch) {
             SessionPtr s(CMediaSession::create(nullptr));
             s->setTransport(&ch, nullptr);
             MediaCreateInfoRequest req = t.liveRequest("x");
             // With data in, createMedia makes a data sink and no live source.
             req.flags = kDataIn;
             if (s->createMedia(req) != 0) return 99;
             // The sink does not know its source packet type yet, so it only stores destination 7
             // and reports success. The mismatch comes out in configMedia, which brings type 2 and
             // then has to serve the stored attachment.
             if (s->attach(7, CMediaSession::FrameProc()) != 0) return 98;
             MediaConfigInfoRequest c = t.sendConfig(0, 2, 0);
             c.dataDirection = kDirectionReceive;
             MediaConfigInfoResponse r;
             return s->configMedia(c, r);
         },
         "data sink init failed."},
        {"unknown source kind",
         [](SessionTest& t, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             MediaCreateInfoRequest req = t.liveRequest("x");
             req.dataSourceType = 3;
             return s->createMedia(req);
         },
         "unknown data source type:3"},
        {"host source not made",
         [](SessionTest& t, FakeTransportChannel&) {
             // The factory belongs to the fixture, so the loop below clears this flag again before
             // the next case.
             t.factory.failCreate = true;
             SessionPtr s(CMediaSession::create(nullptr));
             const int ret = s->createMedia(t.liveRequest("refuse-create"));
             MediaStopInfoRequest stop;
             s->stopMedia(stop);
             return ret;
         },
         "init live data source failed"},
        {"play response for media 8",
         [](SessionTest&, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             MediaPlayInfoRequest p;
             p.mediaIndex = 8;
             MediaPlayInfoResponse r;
             return s->getPlayResponseInfo(p, r);
         },
         "play info invalid, request mediaIndex: 8"},
        {"play media -2",
         [](SessionTest&, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             MediaPlayInfoRequest p;
             // -1 is the request for all media, which makes -2 the first index below the accepted
             // range.
             p.mediaIndex = -2;
             MediaPlayInfoResponse r;
             return s->playMedia(p, r);
         },
         "play info invalid."},
        {"source refuses a media",
         [](SessionTest& t, FakeTransportChannel& ch) {
             SessionPtr s = t.bound("refuse-enable", nullptr, &ch);
             // configMedia does not ask the source to enable anything, so it still works. The
             // refusal surfaces in playMedia, which enables the media.
             t.factory.last->enableResult = -1;
             MediaConfigInfoResponse r;
             s->configMedia(t.sendConfig(0, 0, 0), r);
             MediaPlayInfoRequest p;
             p.mediaIndex = 0;
             MediaPlayInfoResponse pr;
             const int ret = s->playMedia(p, pr);
             MediaStopInfoRequest stop;
             s->stopMedia(stop);
             return ret;
         },
         "media session enable mediaindex: 0 failed!"},
        {"stop media 9",
         [](SessionTest&, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             MediaStopInfoRequest st;
             st.mediaIndex = 9;
             return s->stopMedia(st);
         },
         "stop info invalid, mediaindex: 9"},
        {"attach without a data sink",
         [](SessionTest&, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             return s->attach(0, CMediaSession::FrameProc());
         },
         "invalid state when just as sender, no data sink."},
        {"detach without a data sink",
         [](SessionTest&, FakeTransportChannel&) {
             SessionPtr s(CMediaSession::create(nullptr));
             return s->detach(0);
         },
         "data sink has not create when stop."},
        {"start before any description",
         [](SessionTest& t, FakeTransportChannel& ch) {
             // The last argument suppresses the description. startStreaming refuses a source that
             // has not described itself.
             SessionPtr s = t.bound("refuse-start", nullptr, &ch, false);
             MediaConfigInfoResponse r;
             s->configMedia(t.sendConfig(0, 0, 0), r);
             const int ret = s->startStreaming(CMediaSession::FrameProc());
             MediaStopInfoRequest stop;
             s->stopMedia(stop);
             return ret;
         },
         "live data source user process crushed!"},
        {"start after the stream ended",
         [](SessionTest& t, FakeTransportChannel& ch) {
             SessionPtr s = t.bound("refuse-ended", nullptr, &ch);
             // Event 4 ends the stream. The earlier description no longer counts afterwards, and
             // the refusal has the same text as for a source that never had one.
             t.factory.last->emit(4, "");
             MediaConfigInfoResponse r;
             s->configMedia(t.sendConfig(0, 0, 0), r);
             const int ret = s->startStreaming(CMediaSession::FrameProc());
             MediaStopInfoRequest stop;
             s->stopMedia(stop);
             return ret;
         },
         "live data source user process crushed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the case an empty call log by swapping, and the old log goes away with fresh. The
        // factory object itself stays in place. Clearing last and described makes bound() describe
        // the new source of this case.
        SourceFactory fresh;
        std::swap(factory.log, fresh.log);
        factory.failCreate = false;
        factory.last = nullptr;
        described = false;
        FakeTransportChannel ch;
        LogCapture logs;
        EXPECT_EQ(c.call(*this, ch), -1);
        // Exactly one line: the capture also covers the stop and the destruction of the case's
        // session, which must not log the refusal a second time.
        EXPECT_EQ(logs.countContaining(c.text), 1u);
    }
}

TEST_F(SessionTest, SecondTransportKeepsTheFirstChannel) {
    LogCapture logs;
    FakeTransportChannel first, second;
    SessionPtr s = streaming("second-transport", nullptr, &first);
    // A second channel is no error for the caller: the result is 0 and only the log tells that it
    // was ignored. Frames keep going to the first channel, and the second never gets the session's
    // callback.
    EXPECT_EQ(s->setTransport(&second, nullptr), 0);
    EXPECT_EQ(logs.countContaining("m_transport has been set already!"), 1u);
    EXPECT_FALSE(second.hasMediaCallback());
    deliver(0, 'I');
    EXPECT_EQ(first.sentCount(), 1u);
    EXPECT_EQ(second.sentCount(), 0u);
    MediaStopInfoRequest stop;
    EXPECT_EQ(s->stopMedia(stop), 0);
}

// The play-response head of a live session, by range kind.
TEST_F(SessionTest, LivePlayResponseByRangeKind) {
    FakeTransportChannel ch;
    // One session serves all cases. Only the first getPlayResponseInfo sees media 0 before it
    // plays, so the later answers must not depend on whether it plays already.
    SessionPtr s = bound("play-kinds", nullptr, &ch);
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(sendConfig(0, 0, 0), r), 0);
    struct Case {
        uint32_t rangeType;
        // An input, although it is passed in the response: with 1, a request of range type 0 is
        // answered with a clock range (type 1) instead of normal play time.
        uint8_t clockForLive;
        uint32_t wantType;
        std::function<void(const MediaPlayInfoResponse&)> check;
        // Null means that the log is not checked.
        const char* log;
    };
    const Case cases[] = {
        {0, 0, 0,
         [](const MediaPlayInfoResponse& p) {
             // For a live stream the range starts at 0 and its end is given as -1, as there is no
             // known end.
             EXPECT_EQ(p.range.value.npt.start, 0.0);
             EXPECT_EQ(p.range.value.npt.end, -1.0);
         },
         nullptr},
        {0, 1, 1,
         [](const MediaPlayInfoResponse& p) {
             // The start is taken from the current time and not from the request, which says 2030.
             // Only plausible bounds can be checked, and they need a machine clock set to 2024 or
             // later.
             EXPECT_GE(p.range.value.clock.start.year, 2024);
             EXPECT_GE(p.range.value.clock.start.month, 1);
             EXPECT_LE(p.range.value.clock.start.hundredths, 999);
         },
         nullptr},
        {1, 0, 1,
         [](const MediaPlayInfoResponse& p) {
             // The requested start is echoed, but the requested end of 2031 is not: the end stays
             // zeroed.
             EXPECT_EQ(p.range.value.clock.start.year, 2030);
             EXPECT_EQ(p.range.value.clock.start.second, 9);
             EXPECT_EQ(p.range.value.clock.end.year, 0);
         },
         nullptr},
        {2, 0, 2, [](const MediaPlayInfoResponse&) {}, "invalid request parameter(BYTE range only for VOD)."},
        {4, 0, 4, [](const MediaPlayInfoResponse&) {}, nullptr},
        {5, 0, 5, [](const MediaPlayInfoResponse&) {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rangeType);
        // Both entry points must fill the response head alike, so each case runs through both.
        for (bool play : {false, true}) {
            LogCapture logs;
            MediaPlayInfoRequest req;
            req.mediaIndex = -1;
            req.rangeType = c.rangeType;
            req.range.clock.start = RangeClockTime{2030, 1, 2, 3, 4, 9, 0};
            req.range.clock.end = RangeClockTime{2031, 1, 2, 3, 4, 9, 0};
            MediaPlayInfoResponse resp;
            // Has to be set before the call, because the call reads it to choose the kind of
            // range.
            resp.clockRangeForLive = c.clockForLive;
            ASSERT_EQ(play ? s->playMedia(req, resp) : s->getPlayResponseInfo(req, resp), 0);
            EXPECT_EQ(resp.mediaIndex, -1);
            EXPECT_EQ(resp.range.type, c.wantType);
            c.check(resp);
            EXPECT_EQ(resp.trackInfo[0].trackId, 0);
            for (int i = 1; i < kMaxMediaCount; ++i) EXPECT_EQ(resp.trackInfo[i].trackId, -1) << i;
            // A byte range (type 2) is logged as invalid, yet the call still returns 0 and echoes
            // the type.
            if (c.log) {
                EXPECT_EQ(logs.countContaining(c.log), 1u);
            }
        }
    }
    MediaStopInfoRequest stop;
    EXPECT_EQ(s->stopMedia(stop), 0);
}

TEST_F(SessionTest, PlayOfMediaThatAreNotEnabled) {
    FakeTransportChannel ch;
    SessionPtr s = bound("play-disabled", nullptr, &ch);
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(sendConfig(0, 0, 0), r), 0);
    MediaPlayInfoRequest req;
    req.mediaIndex = 3;
    MediaPlayInfoResponse single;
    // A value the session would not produce, so that the -1 below proves the track was written and
    // not just left alone.
    single.trackInfo[3].trackId = 77;
    // Playing a media that was not configured is not a failure. It returns 0, marks the track with
    // -1 and leaves the source untouched.
    ASSERT_EQ(s->playMedia(req, single), 0);
    EXPECT_EQ(single.trackInfo[3].trackId, -1);
    EXPECT_EQ(factory.log->count("enable 3"), 0);

    req.mediaIndex = 0;
    ASSERT_EQ(s->getPlayResponseInfo(req, single), 0);
    EXPECT_EQ(single.trackInfo[0].trackId, 0);
    ASSERT_EQ(s->playMedia(req, single), 0);
    EXPECT_EQ(single.trackInfo[0].trackId, 0);
    // One enable for the two calls above: only playMedia reaches the source.
    EXPECT_EQ(factory.log->count("enable 0"), 1);
    MediaStopInfoRequest stop;
    EXPECT_EQ(s->stopMedia(stop), 0);
}

// Sessions of one source id share one host source, and the last one stops it;
// one observer for all of them (as many hosts do) leaks nothing.
TEST_F(SessionTest, SessionsShareOneLiveSource) {
    RecordingObserver shared;
    FakeTransportChannel ch1, ch2, ch3;
    SessionPtr a = streaming("shared-cam", &shared, &ch1);
    SessionPtr b = streaming("shared-cam", &shared, &ch2);
    SessionPtr c = streaming("shared-cam", &shared, &ch3, 2);  // a channel of its own (RTP)
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(factory.log->count("start"), 1) << "started once";
    // Two each, for b and c. The source already runs when they start, so they ask it for a key
    // frame to begin with instead of starting it again.
    EXPECT_EQ(factory.log->count("setIFrame"), 2) << "later sessions ask for a key frame";
    EXPECT_EQ(factory.log->count("resume"), 2);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("shared-cam"), 3);
    deliver(0, 'I');
    EXPECT_EQ(ch1.sentCount(), 1u);
    EXPECT_EQ(ch2.sentCount(), 1u);
    EXPECT_EQ(ch3.sentCount(), 0u) << "an RTP session sends nothing before a real stream starts";

    MediaStopInfoRequest stop;
    // A default stop request covers both media, so this ends the whole flow of a. The P that
    // follows raises ch2 to 2 frames and leaves ch1 at its 1.
    ASSERT_EQ(a->stopMedia(stop), 0);
    a.reset();
    deliver(0, 'P');
    EXPECT_EQ(ch1.sentCount(), 1u);
    EXPECT_EQ(ch2.sentCount(), 2u);
    ASSERT_EQ(b->stopMedia(stop), 0);
    EXPECT_EQ(factory.log->count("stop"), 0) << "c still holds the source";
    b.reset();
    EXPECT_EQ(factory.log->count("destroy"), 0);
    ASSERT_EQ(c->stopMedia(stop), 0);
    EXPECT_EQ(factory.log->count("stop"), 1);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("shared-cam"), -1);
    c.reset();
    EXPECT_EQ(factory.log->count("destroy"), 1) << "the last destroy ends the source";

    // A new session of the same id makes a new host source.
    described = false;
    SessionPtr d = streaming("shared-cam", &shared, &ch1);
    EXPECT_EQ(factory.created, 2);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("shared-cam"), 1);
    ASSERT_EQ(d->stopMedia(stop), 0);
    d.reset();
    // The log runs over the whole test, so this is one destroy for the first source and one for
    // the second.
    EXPECT_EQ(factory.log->count("destroy"), 2);
}

// A session that holds the source without having started it: the first session's
// stop does not stop the host source, and the second's start does not start it again.
TEST_F(SessionTest, HostSourceStartedOnceWhileAnotherSessionHoldsIt) {
    FakeTransportChannel ch1, ch2;
    SessionPtr a = streaming("held-cam", nullptr, &ch1);
    // b is bound but neither configured nor started. Its reference alone must keep the source
    // alive and running when a goes away.
    SessionPtr b = bound("held-cam", nullptr, &ch2);
    MediaStopInfoRequest stop;
    ASSERT_EQ(a->stopMedia(stop), 0);
    a.reset();
    EXPECT_EQ(factory.log->count("stop"), 0);
    MediaConfigInfoResponse r;
    ASSERT_EQ(b->configMedia(sendConfig(0, 0, 0), r), 0);
    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(b->playMedia(play, pr), 0);
    ASSERT_EQ(b->startStreaming(CMediaSession::FrameProc()), 0);
    // Whether the host source runs is remembered with the shared source and not per session. b
    // starts for the first time here, yet the count stays at the one start made for a.
    EXPECT_EQ(factory.log->count("start"), 1) << "no second start of a running source";
    deliver(0, 'I');
    EXPECT_EQ(ch2.sentCount(), 1u);
    ASSERT_EQ(b->stopMedia(stop), 0);
    EXPECT_EQ(factory.log->count("stop"), 1);
}

// A host that destroys a session before stopping it: the source no longer calls it.
TEST_F(SessionTest, DestroyWithoutStopEndsTheFlow) {
    RecordingObserver first, second;
    FakeTransportChannel ch1, ch2;
    SessionPtr a = streaming("unstopped", &first, &ch1);
    SessionPtr b = streaming("unstopped", &second, &ch2);
    a.reset();
    EXPECT_FALSE(ch1.hasMediaCallback());
    // Drops what the first observer received while a was alive, so that anything found later must
    // have come after the destruction.
    first.clear();
    // Event and frame are sent after a is gone. A source that still had a registered would call
    // into a destroyed object here.
    factory.last->emit(2, kSdp);
    deliver(0, 'I');
    EXPECT_TRUE(first.events().empty());
    EXPECT_EQ(ch1.sentCount(), 0u);
    EXPECT_EQ(ch2.sentCount(), 1u);
    ASSERT_EQ(second.events().size(), 2u) << "the replayed description and the change";
    EXPECT_EQ(second.events()[1].event, 2);
    // Destroying the last session without a stop does the work of both steps: the source is
    // stopped and destroyed once, and the id is forgotten.
    b.reset();
    EXPECT_EQ(factory.log->count("stop"), 1);
    EXPECT_EQ(factory.log->count("destroy"), 1);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("unstopped"), -1);
}

TEST_F(SessionTest, SecondStopReleasesNothingMore) {
    FakeTransportChannel ch1, ch2;
    SessionPtr a = streaming("double-stop", nullptr, &ch1);
    SessionPtr b = streaming("double-stop", nullptr, &ch2);
    MediaStopInfoRequest stop;
    ASSERT_EQ(a->stopMedia(stop), 0);
    // The repeated stop succeeds but must not release again. The count goes from 2 to 1 with the
    // first stop and stays there. A second release would take away the source that b is using.
    ASSERT_EQ(a->stopMedia(stop), 0);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("double-stop"), 1) << "b's reference stays";
    ASSERT_EQ(b->stopMedia(stop), 0);
}

// A receive-only session: its data sink takes attachments before and after the
// media is configured; its RTCP timer runs from play to the end of the flow.
TEST_F(SessionTest, ReceivingSessionWorksThroughItsDataSink) {
    // In manual mode timers run only when tickForTest is called. Its result tells how many ticked,
    // so the test needs no waiting.
    Norvi::Quorvane::CNTimer::setManualForTest(true);
    RecordingObserver obs;
    FakeTransportChannel ch;
    LogCapture logs;
    SessionPtr s(CMediaSession::create(&obs));
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    MediaCreateInfoRequest req = liveRequest("receive-only");
    req.flags = kDataIn;
    ASSERT_EQ(s->createMedia(req), 0);
    // Repeating createMedia is accepted and keeps the existing sink, as the single log line shows.
    ASSERT_EQ(s->createMedia(req), 0);
    EXPECT_EQ(logs.countContaining("create data sink,m_src_packet_type=0"), 1u) << "one sink per session";
    EXPECT_EQ(factory.last, nullptr) << "no source without data out";

    EXPECT_EQ(s->attach(2, CMediaSession::FrameProc()), 0);
    EXPECT_EQ(logs.countContaining("data sink not initialized, store dst_packet_type 2"), 1u);
    // A destination type can be attached only once, and that already holds while it is merely
    // stored. The failed detach below does not remove the stored entry either: configMedia still
    // makes the attachment.
    EXPECT_EQ(s->attach(2, CMediaSession::FrameProc()), -1);
    EXPECT_EQ(s->detach(2), -1) << "only made attachments are detached";

    MediaConfigInfoRequest c = sendConfig(0, 2, 4);
    c.dataDirection = kDirectionReceive;
    c.need_rtcp = 1;
    MediaConfigInfoResponse cr;
    ASSERT_EQ(s->configMedia(c, cr), 0);
    // A receiving media gets no SSRC from configMedia. The play response further down does carry
    // one that is not zero.
    EXPECT_EQ(cr.ssrc, 0u);
    EXPECT_EQ(logs.countContaining("datasink init, src_type=2, transformatCreateProc=0, rtpStatType:1"), 1u);
    EXPECT_EQ(logs.countContaining("attach with src_packet_type 2 and dst_packet_type 2"), 1u);
    // The sink now knows its source type 2, so a destination it cannot convert to is refused at
    // once instead of being stored.
    EXPECT_EQ(s->attach(5, CMediaSession::FrameProc()), -1);
    EXPECT_EQ(logs.countContaining("data sink get transformat failed!m_src_packet_type=2, dstPkttype=5"), 1u);

    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(s->playMedia(play, pr), 0);
    EXPECT_EQ(pr.trackInfo[0].trackId, 0);
    EXPECT_NE(pr.trackInfo[0].ssrc, 0u);
    EXPECT_EQ(logs.countContaining("start time, second(5)"), 1u);
    EXPECT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 1) << "the session's RTCP timer ticks";
    ASSERT_EQ(s->playMedia(play, pr), 0);
    EXPECT_EQ(logs.countContaining("start time, second(5)"), 1u) << "one timer per session";

    EXPECT_EQ(s->detach(2), 0);
    EXPECT_EQ(s->detach(2), -1);
    // Two failures in the whole test: the detach while the attachment was only stored, and the
    // second detach just above.
    EXPECT_EQ(logs.countContaining("data sink has no this type 2 transformat object!"), 2u);

    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(logs.countContaining("stop time, second(5)"), 1u);
    EXPECT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 0) << "stopped with the flow";
    s.reset();
    EXPECT_EQ(logs.countContaining("destroy data sink"), 1u);
    EXPECT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 0);
}

// A sending session with RTCP on, destroyed while its timer runs.
TEST_F(SessionTest, SessionDestroyedWhileItsRtcpTimerRuns) {
    Norvi::Quorvane::CNTimer::setManualForTest(true);
    FakeTransportChannel ch;
    SessionPtr s = bound("rtcp-destroy", nullptr, &ch);
    MediaConfigInfoRequest c = sendConfig(0, 0, 0);
    // Sessions from streaming() do not set this. Here it makes playMedia start the RTCP timer for
    // a sending session too.
    c.need_rtcp = 1;
    MediaConfigInfoResponse cr;
    ASSERT_EQ(s->configMedia(c, cr), 0);
    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(s->playMedia(play, pr), 0);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    EXPECT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 1);
    // No stopMedia before this. The destructor has to end the timer as well as the source, or the
    // next tick would run on a destroyed session.
    s.reset();
    EXPECT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 0);
    EXPECT_EQ(factory.log->count("stop"), 1);
}

// Source events as the host's observer sees them, for every registered session.
TEST_F(SessionTest, SourceEventsReachEveryObserver) {
    RecordingObserver o1, o2;
    FakeTransportChannel ch1, ch2;
    SessionPtr a = streaming("events", &o1, &ch1);
    SessionPtr b = bound("events", &o2, &ch2);
    // b joined after the description: it was replayed to b alone.
    ASSERT_EQ(o2.events().size(), 1u);
    EXPECT_EQ(o2.events()[0].event, 0);
    EXPECT_EQ(o2.events()[0].sdp, kSdp);
    // Clears the events from joining, so that each case below can expect exactly one event per
    // observer.
    o1.clear();
    o2.clear();
    // How one source event arrives at the observer. 5 and 40 both become event 1, while the other
    // numbers pass unchanged. The source sends the text "v=0" each time, but only events 2 and 3
    // hand it on.
    struct Case {
        int sourceEvent;
        int event;
        bool sdp;
        bool record;
        const char* text;
    };
    const Case cases[] = {
        {2, 2, true, true, "v=0"},     {12, 12, true, false, ""},  {16, 16, false, false, ""},
        {5, 1, true, true, ""},        {3, 3, true, true, "v=0"},  {40, 1, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceEvent);
        factory.last->emit(c.sourceEvent, "v=0");
        // b never started streaming. Being bound is enough to receive events.
        for (RecordingObserver* o : {&o1, &o2}) {
            const auto ev = o->events();
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].event, c.event);
            EXPECT_EQ(ev[0].sdpEvent, c.sdp);
            EXPECT_EQ(ev[0].hasRecord, c.record);
            EXPECT_EQ(ev[0].sdp, c.text);
            o->clear();
        }
    }
    // An answer addressed to another session is not forwarded.
    factory.last->emit(30, "v=0", 12345);
    EXPECT_TRUE(o1.events().empty());
    EXPECT_TRUE(o2.events().empty());
    MediaStopInfoRequest stop;
    EXPECT_EQ(a->stopMedia(stop), 0);
    EXPECT_EQ(b->stopMedia(stop), 0);
}

TEST_F(SessionTest, StreamHookMayDropFrames) {
    FakeTransportChannel ch;
    SessionPtr s = bound("hook", nullptr, &ch);
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(sendConfig(0, 0, 4), r), 0);
    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(s->playMedia(play, pr), 0);
    struct Hook {
        int seen = 0;
        void run(int, CMediaFrame& f) {
            // Every second frame is emptied, and a frame left with no bytes is not sent.
            if (++seen % 2 == 0) f.resize(0);
        }
    } hook;
    // The callback holds a pointer to hook, so the flow has to end while hook still exists. The
    // stopMedia at the end sees to that.
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc(&hook, &Hook::run)), 0);
    for (int i = 0; i < 4; ++i) deliver(0, i == 0 ? 'I' : 'P');
    EXPECT_EQ(hook.seen, 4);
    // All four frames reach the hook. The first and third are sent, the second and fourth are
    // emptied.
    EXPECT_EQ(ch.sentCount(), 2u);
    EXPECT_EQ(ch.sent()[0].channel, 4);
    ch.sendResult = -1;
    LogCapture logs;
    // The fifth frame passes the hook and fails in the channel, and the sixth is emptied before it
    // gets there. That is why two deliveries give one failure line.
    deliver(0, 'P');
    deliver(0, 'P');
    EXPECT_EQ(logs.countContaining("send media data failed, media index=0"), 1u);
    MediaStopInfoRequest stop;
    EXPECT_EQ(s->stopMedia(stop), 0);
}

}  // namespace
