// The run-time controls of a media session against scripted host sources and
// a recording channel: each refusal with its text, pause of a live and of a
// playback session, enabling and disabling sending media, the switch between
// two live sources (same id, failures that keep the old source, success that
// hands the flow to the new one and releases the old one through the manager),
// and the small inquiries and hand-overs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/MediaSession.h"
#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/RtpReceptionStats.h"
#include "Corvalent/Util/FrameState.h"
#include "Media/MediaSessionImpl.h"
#include "Quorvane/NTimer.h"
#include "support/LogCapture.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeTransportChannel;
using corvalent_test::LogCapture;
using corvalent_test::ScriptedLiveSource;
using corvalent_test::SessionPtr;
using corvalent_test::SourceLog;

namespace {

// The host hands this one description to the sources it makes, so the old and the new source of a
// switch offer the same media and indexes 0 and 1 keep their meaning.
const std::string kSdp = corvalent_test::avSdp("controls");

// All 24 bytes carry the same fill value, so a frame can be recognised at the channel by its first
// byte alone. The fixed size of 24 is also what the byte count in the inquiry test relies on.
CMediaFrame frameOf(int type, unsigned char fill) {
    CMediaFrame f(24, 0);
    f.resize(24);
    std::memset(f.getBuffer(), fill, 24);
    f.setType(type);
    return f;
}

// A scripted source that also answers inquiries, takes frames back and refuses enabling on demand.
class ControlledSource : public ScriptedLiveSource {
public:
    // The base and this class share one log, so entries such as "enable 0" and the id-prefixed
    // ones below end up in a single ordered list.
    ControlledSource(std::shared_ptr<SourceLog> log, std::string id) : ScriptedLiveSource(log), m_id(std::move(id)), m_log(log) {}
    // The base runs first so that the call is recorded even when it is to be refused; its own
    // result is dropped in favour of the override.
    int enableMedia(int i) override {
        ScriptedLiveSource::enableMedia(i);
        return enableResultOverride;
    }
    // Records the inquiry before answering it, in the form "inquiry ext 2 question" followed by
    // the length the session passed in. The void pointers are read as MediaExtInquiry, so a caller
    // must pass that type on both sides.
    int getExt(int kind, const void* in, void* out, int& outLength) override {
        const auto* q = static_cast<const MediaExtInquiry*>(in);
        m_log->add(m_id + " ext " + std::to_string(kind) + " " + q->text + " " + std::to_string(outLength));
        lastInquirySession = q->sessionId;
        // A negative result or an empty answer leaves the caller's output untouched.
        if (extResult >= 0 && !extAnswer.empty()) static_cast<MediaExtInquiry*>(out)->text = extAnswer;
        return extResult;
    }
    bool putFrame(int mediaIndex, CMediaFrame& frame, void*) override {
        m_log->add(m_id + " back " + std::to_string(mediaIndex) + " " + std::to_string(frame.size()));
        return true;
    }
    // The 7 is neither the usual success 0 nor the failure -1, so a test can tell that the
    // source's own result came back through the session.
    int streamControl(const Json::Value& v) override {
        m_log->add(m_id + " control " + v["cmd"].asString());
        return 7;
    }

    // Zero accepts. The host changes this before handing the source over, so the refusal is
    // already in place at the first enableMedia call.
    int enableResultOverride = 0;
    int extResult = 0;
    std::string extAnswer;
    uint64_t lastInquirySession = 0;

private:
    std::string m_id;
    // Shared ownership lets the tests read what a source recorded, its end included, after the
    // source itself is gone.
    std::shared_ptr<SourceLog> m_log;
};

// The host's creation procedure; every source made reports its description inside init.
class Host {
public:
    Host() : log(std::make_shared<SourceLog>()) {}
    // Runs when the session needs a host source. The creation is logged before any failure is
    // applied, so even a refused creation leaves a "create" entry. The returned object belongs to
    // the library from then on; the map keeps a plain pointer for the tests.
    ILiveStreamSource* make(const char* id) {
        log->add(std::string("create ") + id);
        if (failCreate == id) return nullptr;
        auto* s = new ControlledSource(log, id);
        // These settings must be in place before the pointer is returned, because the caller can
        // run init as soon as it has it.
        s->eventInsideInit = 0;
        s->sdpInsideInit = kSdp;
        // The three failure fields are compared with the id being made, so arming one id leaves
        // sources with other ids working.
        if (failInit == id) s->initResult = -1;
        if (failEnable == id) s->enableResultOverride = -1;
        sources[id] = s;
        return s;
    }
    // The procedure is bound to this object, so the host has to outlive the sessions that may call
    // it. As a fixture member it does: sessions are locals of the test body.
    LiveStreamCreateProc proc() { return LiveStreamCreateProc(this, &Host::make); }
    // Valid while the library has not destroyed it.
    ControlledSource* source(const std::string& id) { return sources.count(id) ? sources[id] : nullptr; }

    std::shared_ptr<SourceLog> log;
    std::map<std::string, ControlledSource*> sources;
    // Each holds the id that is to fail at that step. The empty default matches none of the ids
    // used here.
    std::string failCreate, failInit, failEnable;
};

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        initCorvalentParseCreaterComponent();
        initCorvalentFrameStateComponent();
        initCorvalentRtpReceptionStatsComponent();
        // With the timer in manual mode, the RTCP test decides when a tick happens and can count
        // what ran.
        Norvi::Quorvane::CNTimer::setManualForTest(true);
    }
    // The default serves sessions that only send. Tests that configure a receiving media pass
    // kDataIn together with kDataOut.
    MediaCreateInfoRequest liveRequest(const char* id, uint32_t flags = kDataOut) {
        return corvalent_test::liveCreateRequest(id, host.proc(), flags);
    }
    static MediaConfigInfoRequest config(int index, uint32_t direction, int pkttype, uint32_t channel) {
        return corvalent_test::mediaConfigRequest(index, direction, pkttype, channel);
    }
    // Media 0 (video, channel 0) and 1 (audio, channel 2) sent from the live source id.
    SessionPtr streaming(const char* id, FakeTransportChannel& ch) {
        SessionPtr s(CMediaSession::create(nullptr));
        // EXPECT is used instead of ASSERT because a fatal assertion needs a void function and
        // this one returns the session. A failed step is therefore reported, but the following
        // steps still run.
        EXPECT_EQ(s->setTransport(&ch, nullptr), 0);
        EXPECT_EQ(s->createMedia(liveRequest(id)), 0);
        MediaConfigInfoResponse r;
        EXPECT_EQ(s->configMedia(config(0, kDirectionSend, 0, 0), r), 0);
        EXPECT_EQ(s->configMedia(config(1, kDirectionSend, 0, 2), r), 0);
        MediaPlayInfoResponse pr;
        // Playing comes after both media are configured, so that the source is enabled for media 0
        // and media 1. The switch tests count on exactly one "enable 0" and one "enable 1" from
        // here.
        EXPECT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
        EXPECT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
        return s;
    }
    // Delivers a frame from the host source of id; false when it is not started.
    bool deliver(const std::string& id, int media, int type, unsigned char fill) {
        ControlledSource* src = host.source(id);
        if (!src) return false;
        CMediaFrame f = frameOf(type, fill);
        return src->deliver(media, f);
    }
    // Reduces the recorded packets to their fill values in sending order, with video and audio
    // mixed in one list. Frames filled with 1 and then 4 give {1, 4}. An empty packet shows as 0,
    // which is why the tests fill with non-zero values.
    static std::vector<unsigned char> fills(const FakeTransportChannel& ch) {
        std::vector<unsigned char> v;
        for (const auto& f : ch.sent()) v.push_back(f.bytes.empty() ? 0 : f.bytes[0]);
        return v;
    }

    // The fixture is built anew for each test, so logs, sources and armed failures do not carry
    // over.
    Host host;
};

// A stand-in playback source: only pause is scripted.
class FakePlaybackSource : public CDataSource {
public:
    FakePlaybackSource() : CDataSource("vod") {}
    int start(int, FrameProc, Norvi::Quorvane::CMediaStreamSender*, bool) override { return 0; }
    int stop(int, FrameProc, Norvi::Quorvane::CMediaStreamSender*, int*) override { return 0; }
    int getTrackInfo(TrackInfo&, int, int) override { return 0; }
    int enableMedia(int) override { return 0; }
    int disableMedia(int) override { return 0; }
    int destroy() override { return 0; }
    // The call is counted whatever the result, so the test can tell a source that refused from one
    // that was not asked.
    int pause() override {
        ++pauses;
        return pauseResult;
    }
    int pauseResult = 0;
    int pauses = 0;
};

// ---- refusals ----

TEST_F(Controls, RefusalsWithTheirTexts) {
    // One refusal: the call to make, the result it must give and a part of the text it must log
    // exactly once.
    struct Case {
        const char* what;
        std::function<int(CMediaSession&)> call;
        int result;
        const char* logged;  // null: nothing
    };
    // None of these sessions has a source, so a text about an index or a direction also shows that
    // those arguments are checked before the source is looked up. Index -1 with direction 0 is
    // refused for its direction, which means that -1 itself passes as an index.
    const Case cases[] = {
        {"enable media 8", [](CMediaSession& s) { return s.enableMedia(8, 2); }, -1, "enableMedia mediaIndex:8 invalid."},
        {"enable media -2", [](CMediaSession& s) { return s.enableMedia(-2, 2); }, -1,
         "enableMedia mediaIndex:-2 invalid."},
        {"enable direction 4", [](CMediaSession& s) { return s.enableMedia(0, 4); }, -1,
         "enableMedia dataDirection:4 invalid."},
        {"enable direction 0", [](CMediaSession& s) { return s.enableMedia(-1, 0); }, -1,
         "enableMedia dataDirection:0 invalid."},
        {"disable media 9", [](CMediaSession& s) { return s.disableMedia(9, 1); }, -1,
         "disableMedia mediaIndex:9 invalid."},
        {"disable direction 5", [](CMediaSession& s) { return s.disableMedia(1, 5); }, -1,
         "disableMedia dataDirection:5 invalid."},
        {"enable without a source", [](CMediaSession& s) { return s.enableMedia(0, 2); }, -1, "data_src is invalid."},
        {"disable without a source", [](CMediaSession& s) { return s.disableMedia(-1, 3); }, -1,
         "data_src is invalid."},
        {"switch to a playback source",
         [](CMediaSession& s) {
             // An id is given, so the type alone causes this refusal. The log prints the id as an
             // address, hence the expected text stops after "0x", the part that does not vary
             // between runs.
             MediaSwitchInfoRequest r;
             r.dataSourceType = 1;
             r.dataSourceId = "x";
             return s.switchMedia(r);
         },
         -1, "switchMedia failed, dataSourceType:1, dataSourceId:0x"},
        {"switch to no id",
         [](CMediaSession& s) {
             // The request keeps its defaults: type 0, which is acceptable, and a null id, which
             // is not. The null address prints as "(nil)".
             MediaSwitchInfoRequest r;
             return s.switchMedia(r);
         },
         -1, "switchMedia failed, dataSourceType:0, dataSourceId:(nil)"},
        {"switch without a source",
         [](CMediaSession& s) {
             // Type and id are both acceptable here, so the call gets past the request checks and
             // fails on the missing source.
             MediaSwitchInfoRequest r;
             r.dataSourceId = "x";
             return s.switchMedia(r);
         },
         -1, "switchMedia failed, m_impl is NULL or m_impl->m_data_info.data_src is NULL"},
        {"source information without a source",
         [](CMediaSession& s) {
             StreamSourceInfo info;
             return s.GetStreamSourceInfo(info);
         },
         -1, "null pointer"},
        {"update without source or sink", [](CMediaSession& s) { return s.updateMedia(TransformatParameterEx()); }, -1,
         nullptr},
        {"statistics of media 8",
         [](CMediaSession& s) {
             RtpStatistics st;
             return s.getRtpStatInfo(8, st);
         },
         -1, "getRtpStat fail, invalid mediaIndex = 8"},
        {"statistics of a media not configured",
         [](CMediaSession& s) {
             // Index 0 is within range, unlike 8 in the case before, so this reaches the check of
             // whether the media is configured.
             RtpStatistics st;
             return s.getRtpStatInfo(0, st);
         },
         -1, "the current media(trackId=0) is disable"},
        {"inquiry without a source",
         [](CMediaSession& s) {
             const std::string in = "q";
             std::string out;
             int len = 0;
             return s.getMediaExt(MEDIA_EXT_INQUIRY, &in, &out, len);
         },
         -1, "inquiryInfo failed, datasrc=(nil)"},
        {"empty media adapter", [](CMediaSession& s) { return s.setMediaAdapter(Norvi::Memory::TSharedPtr<IMediaAdapter>()); },
         -1, "media adapter NULL"},
        {"stream control without a source", [](CMediaSession& s) { return s.streamControl(Json::Value()); }, -1,
         "invalid data src"},
        {"sink packet without data uniform",
         [](CMediaSession& s) {
             // The packet is dropped quietly: result 0 and no log, so a caller cannot tell from
             // the result whether the sink took it.
             CMediaFrame f = frameOf('P', 1);
             return s.putSinkPacket(0, f);
         },
         0, nullptr},
        {"app data callback", [](CMediaSession& s) { return s.setAppDataCallback(Norvi::Ostrel::TFunction2<int, int&, const CMediaFrame&>()); },
         0, nullptr},
    };
    // A new session for each case keeps one refusal from influencing the next. The log capture
    // starts after the session is made, so texts from its creation are not counted.
    for (const Case& c : cases) {
        SessionPtr s(CMediaSession::create(nullptr));
        LogCapture logs;
        EXPECT_EQ(c.call(*s), c.result) << c.what;
        if (c.logged)
            EXPECT_EQ(logs.countContaining(c.logged), 1u) << c.what;
        else
            EXPECT_EQ(logs.count(), 0u) << c.what;
    }
}

// ---- pause ----

TEST_F(Controls, PauseOfALiveSessionHoldsFramesAndTouchesNoSource) {
    // The channel is declared before the session, so it is destroyed after it. The session holds
    // its address, and the tests below keep this order too.
    FakeTransportChannel ch;
    SessionPtr s = streaming("pause-live", ch);
    ASSERT_TRUE(deliver("pause-live", 0, 'I', 1));
    // Comparing the number of log entries catches a call of any kind to the source, not just a
    // pause.
    const size_t callsBefore = host.log->get().size();
    LogCapture logs;
    ASSERT_EQ(s->pauseMedia(), 0);
    EXPECT_EQ(logs.countContaining("live stream recv pause msg."), 1u);
    EXPECT_EQ(host.log->get().size(), callsBefore) << "the live source is not asked anything";
    EXPECT_EQ(CMediaSessionAccess::impl(*s).m_paused, 1);
    // Delivery still succeeds because the source stays started; the frame is stopped in the
    // session, on its way to the channel.
    ASSERT_TRUE(deliver("pause-live", 0, 'P', 2));
    ASSERT_TRUE(deliver("pause-live", 1, 'A', 3));
    EXPECT_EQ(fills(ch), (std::vector<unsigned char>{1})) << "frames are held while paused";

    // Index -1 addresses all media. After the resume the channel shows {1, 4}: frames 2 and 3,
    // delivered during the pause, are not sent afterwards.
    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    MediaPlayInfoResponse pr;
    ASSERT_EQ(s->playMedia(play, pr), 0);
    EXPECT_EQ(CMediaSessionAccess::impl(*s).m_paused, 0);
    ASSERT_TRUE(deliver("pause-live", 0, 'P', 4));
    EXPECT_EQ(fills(ch), (std::vector<unsigned char>{1, 4})) << "play resumes";
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

TEST_F(Controls, PauseOfAPlaybackSessionAsksItsSource) {
    // The session counts as paused only if the source agreed: answer 0 sets m_paused to 1, answer
    // -1 is returned to the caller and leaves it at 0.
    const struct {
        int sourceAnswer;
        int result;
        uint8_t paused;
        const char* logged;
    } cases[] = {{0, 0, 1, "vod stream recv pause msg."}, {-1, -1, 0, "data src pause failed."}};
    for (const auto& c : cases) {
        FakePlaybackSource src;
        src.pauseResult = c.sourceAnswer;
        SessionPtr s(CMediaSession::create(nullptr));
        CMediaSessionImpl& si = CMediaSessionAccess::impl(*s);
        // The state is written directly, without createMedia. Type 1 with a source present is what
        // sends pauseMedia to the source rather than down the live road.
        si.m_data_info.flags = kDataOut;
        si.m_data_info.data_src_type = 1;
        si.m_data_info.data_src = &src;
        LogCapture logs;
        EXPECT_EQ(s->pauseMedia(), c.result);
        EXPECT_EQ(src.pauses, 1);
        EXPECT_EQ(si.m_paused, c.paused);
        EXPECT_EQ(logs.countContaining(c.logged), 1u);
        // The source lives on the stack of this loop, so the session must let go of it before its
        // own destructor runs.
        si.m_data_info.data_src = nullptr;
    }
}

// ---- enable and disable ----

TEST_F(Controls, EnableAndDisableChangeOnlySendingMediaFlags) {
    FakeTransportChannel ch;
    SessionPtr s(CMediaSession::create(nullptr));
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    // Both directions are requested because media 0 sends and media 1 receives in this session.
    ASSERT_EQ(s->createMedia(liveRequest("enable", kDataIn | kDataOut)), 0);
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(config(0, kDirectionSend, 0, 0), r), 0);
    ASSERT_EQ(s->configMedia(config(1, kDirectionReceive, 0, 2), r), 0);
    MediaPlayInfoResponse pr;
    ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
    ASSERT_EQ(s->startStreaming(CMediaSession::FrameProc()), 0);
    // This is a reference into the session, so the checks below see the flags change after each
    // call.
    const MediaDataInfo& d = CMediaSessionAccess::impl(*s).m_data_info;
    ASSERT_EQ(host.log->count("enable 0"), 1);
    ASSERT_TRUE(deliver("enable", 0, 'I', 1));

    // Index -1 with direction 2 walks over all media but affects just the sending one. Both enable
    // and playing are cleared for it, while the source stays enabled and keeps delivering.
    ASSERT_EQ(s->disableMedia(-1, 2), 0);
    EXPECT_EQ(d.media_info[0].enable, 0);
    EXPECT_EQ(d.media_info[0].playing, 0);
    EXPECT_EQ(d.media_info[1].enable, 1) << "a receiving media is left alone";
    EXPECT_EQ(host.log->count("disable 0"), 0) << "the source is not called";
    ASSERT_TRUE(deliver("enable", 0, 'P', 2));
    EXPECT_EQ(fills(ch), (std::vector<unsigned char>{1})) << "a disabled media sends nothing";

    // Enabling restores the enable flag alone. Since playing stays 0, the source is not asked
    // again and its "enable 0" count remains 1 until playMedia runs.
    ASSERT_EQ(s->enableMedia(-1, 2), 0);
    EXPECT_EQ(d.media_info[0].enable, 1);
    EXPECT_EQ(d.media_info[0].playing, 0) << "the source follows at the next play";
    for (int i = 2; i < kMaxMediaCount; ++i) EXPECT_EQ(d.media_info[i].enable, 0) << "media " << i << " is not configured";
    EXPECT_EQ(host.log->count("enable 0"), 1);
    // This play is the second half of enabling: it asks the source again, raising the count from 1
    // to 2, and sets playing. Frame 3 then gets through, while frame 2 from the disabled time
    // stays lost.
    MediaPlayInfoRequest play;
    play.mediaIndex = -1;
    ASSERT_EQ(s->playMedia(play, pr), 0);
    EXPECT_EQ(host.log->count("enable 0"), 2);
    EXPECT_EQ(d.media_info[0].playing, 1);
    ASSERT_TRUE(deliver("enable", 0, 'P', 3));
    EXPECT_EQ(fills(ch), (std::vector<unsigned char>{1, 3}));

    // One media by index; a receiving-only media is not touched by index either.
    ASSERT_EQ(s->disableMedia(1, 1), 0);
    EXPECT_EQ(d.media_info[1].enable, 1);
    // Direction 3 takes effect on the sending media, whereas the call above with direction 1 on
    // the receiving media returned 0 and changed nothing.
    ASSERT_EQ(s->disableMedia(0, 3), 0);
    EXPECT_EQ(d.media_info[0].enable, 0);
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

// ---- switch of the live source ----

TEST_F(Controls, SwitchToTheSameIdChangesNothing) {
    FakeTransportChannel ch;
    SessionPtr s = streaming("switch-same", ch);
    CDataSource* before = CMediaSessionAccess::impl(*s).m_data_info.data_src;
    LogCapture logs;
    MediaSwitchInfoRequest r;
    r.dataSourceId = "switch-same";
    // A working procedure is supplied, so the single "create" entry below shows that the session
    // chose not to run it.
    r.liveStreamCreateProc = host.proc();
    // Asking for the current id counts as success although the logged text says failed. The source
    // pointer and its reference count of 1 must both stay as they were.
    EXPECT_EQ(s->switchMedia(r), 0);
    EXPECT_EQ(logs.countContaining("switchMedia failed, dataSourceId:[switch-same] is same"), 1u);
    EXPECT_EQ(CMediaSessionAccess::impl(*s).m_data_info.data_src, before);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("switch-same"), 1);
    EXPECT_EQ(host.log->count("create switch-same"), 1);
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

TEST_F(Controls, FailedSwitchKeepsTheOldSource) {
    // The failures come at successively later steps of bringing up the new source. In the first
    // one no host object exists, so there is none to destroy; in the other two it must be ended
    // again.
    const struct {
        const char* what;
        const char* id;
        void (*arm)(Host&, const char*);
        const char* logged;
        bool madeHostSource;
    } cases[] = {
        {"host source not made", "fail-create", [](Host& h, const char* id) { h.failCreate = id; },
         "init live data source failed", false},
        {"host source refuses init", "fail-init", [](Host& h, const char* id) { h.failInit = id; },
         "init live data source failed", true},
        {"host source refuses a media", "fail-enable", [](Host& h, const char* id) { h.failEnable = id; },
         "media session enable mediaindex: 0 failed!", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTransportChannel ch;
        const std::string oldId = std::string("kept-") + c.id;
        SessionPtr s = streaming(oldId.c_str(), ch);
        // Armed after the old source is streaming. Earlier cases leave their ids armed, which does
        // no harm because every case uses an id of its own.
        c.arm(host, c.id);
        LogCapture logs;
        MediaSwitchInfoRequest r;
        r.dataSourceId = c.id;
        r.liveStreamCreateProc = host.proc();
        EXPECT_EQ(s->switchMedia(r), -1);
        EXPECT_EQ(logs.countContaining(c.logged), 1u);
        EXPECT_EQ(logs.countContaining("initDataSource failed, datasrc_new:"), 1u);
        // A count of -1 means that the id is no longer known, as opposed to known with some number
        // of users.
        EXPECT_EQ(CMediaSession::GetDataSrcRef(c.id), -1) << "the new source is gone";
        EXPECT_EQ(CMediaSession::GetDataSrcRef(oldId.c_str()), 1) << "the old one is kept";
        if (c.madeHostSource) {
            // The old source is still in use at this point, so the one recorded end must be that
            // of the rejected source.
            EXPECT_EQ(host.log->count("destroy"), 1) << "the new host source is ended";
        }
        ASSERT_TRUE(deliver(oldId, 0, 'I', 9));
        EXPECT_EQ(fills(ch), (std::vector<unsigned char>{9})) << "frames still come from the old source";
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
        // The session is dropped inside the loop so that the release of the old source can be
        // checked and its last calls fall before the log is cleared.
        s.reset();
        EXPECT_EQ(CMediaSession::GetDataSrcRef(oldId.c_str()), -1);
        // Clearing makes the "destroy" count start at zero for the next case and discards pointers
        // to sources that are already gone.
        host.log->calls.clear();
        host.sources.clear();
    }
}

TEST_F(Controls, SwitchHandsTheFlowToTheNewSource) {
    FakeTransportChannel ch;
    SessionPtr s = streaming("switch-old", ch);
    ASSERT_TRUE(deliver("switch-old", 0, 'I', 1));
    ASSERT_EQ(CMediaSession::GetDataSrcRef("switch-old"), 1);
    LogCapture logs;
    MediaSwitchInfoRequest r;
    r.dataSourceId = "switch-new";
    r.liveStreamCreateProc = host.proc();
    ASSERT_EQ(s->switchMedia(r), 0);
    EXPECT_EQ(logs.countContaining("switchMedia finish, datasrc_old:"), 1u);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("switch-old"), -1) << "the old source is released";
    EXPECT_EQ(CMediaSession::GetDataSrcRef("switch-new"), 1);
    // The old host source was stopped and ended; the new one enabled for both media and started.
    const std::vector<std::string> calls = host.log->get();
    // Gives the position of the first matching entry, or -1 when there is none, so the order of
    // two calls can be compared.
    auto index = [&](const std::string& c) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == c) return static_cast<int>(i);
        return -1;
    };
    EXPECT_GE(index("create switch-new"), 0);
    // These entries carry no source id, so the counts cover both sources. The two "enable 0" are
    // one from the first play and one from the switch; the single "stop" and "destroy" belong to
    // the old source.
    EXPECT_EQ(host.log->count("disable 0"), 1);
    EXPECT_EQ(host.log->count("disable 1"), 1);
    EXPECT_EQ(host.log->count("enable 0"), 2);
    EXPECT_EQ(host.log->count("enable 1"), 2);
    EXPECT_EQ(host.log->count("stop"), 1);
    EXPECT_EQ(host.log->count("destroy"), 1);
    EXPECT_EQ(host.log->count("start"), 2);
    // A missing "stop" would give -1 and satisfy this comparison too, so it depends on the counts
    // above having shown that both entries exist.
    EXPECT_LT(index("stop"), index("destroy"));

    ASSERT_TRUE(deliver("switch-new", 0, 'P', 2));
    ASSERT_TRUE(deliver("switch-new", 1, 'A', 3));
    EXPECT_EQ(fills(ch), (std::vector<unsigned char>{1, 2, 3})) << "frames now come from the new source";
    // The third packet is the audio frame. It leaves on channel 2, the one set for media 1 before
    // the switch, so the media configuration survives the change of source.
    EXPECT_EQ(ch.sent()[2].channel, 2);

    // Source events reach the session from the new source.
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    EXPECT_EQ(host.log->count("stop"), 2);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("switch-new"), -1);
    // The end of the second host source is checked after the session is gone, which brings the
    // total to two: one from the switch and one from here.
    s.reset();
    EXPECT_EQ(host.log->count("destroy"), 2);
}

// RTCP goes on across a switch: the tick is paused for the swap, not lost.
TEST_F(Controls, RtcpTimerGoesOnAfterASwitch) {
    FakeTransportChannel ch;
    SessionPtr s(CMediaSession::create(nullptr));
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    ASSERT_EQ(s->createMedia(liveRequest("rtcp-old")), 0);
    MediaConfigInfoRequest c = config(0, kDirectionSend, 0, 0);
    // The shared helper has no parameter for RTCP, so the flag is set on the request before it is
    // used.
    c.need_rtcp = 1;
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(c, r), 0);
    MediaPlayInfoResponse pr;
    ASSERT_EQ(corvalent_test::playAllMedia(*s, pr), 0);
    // Exactly one timer runs before the switch, which is the baseline for the count of ten further
    // down.
    ASSERT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 1);
    // Capturing starts after the play, so the one stop and one start text expected below both come
    // from the switch.
    LogCapture logs;
    MediaSwitchInfoRequest sw;
    sw.dataSourceId = "rtcp-new";
    sw.liveStreamCreateProc = host.proc();
    ASSERT_EQ(s->switchMedia(sw), 0);
    EXPECT_EQ(logs.countContaining("stop time, second(5)"), 1u);
    EXPECT_EQ(logs.countContaining("start time, second(5)"), 1u);
    // Ten rounds with one running timer add up to 10. A timer lost in the switch would leave the
    // sum at 0, and an additional one would push it above 10.
    int ticked = 0;
    for (int i = 0; i < 10; ++i) ticked += Norvi::Quorvane::CNTimer::tickForTest();
    EXPECT_EQ(ticked, 10) << "the session's RTCP timer still runs";
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
    // After the stop no timer may be left to run for this session.
    EXPECT_EQ(Norvi::Quorvane::CNTimer::tickForTest(), 0);
}

TEST_F(Controls, SwitchToASourceAnotherSessionHolds) {
    FakeTransportChannel ch1, ch2;
    SessionPtr a = streaming("shared-old", ch1);
    SessionPtr b = streaming("shared-new", ch2);
    MediaSwitchInfoRequest r;
    r.dataSourceId = "shared-new";
    r.liveStreamCreateProc = host.proc();
    // The wanted id is already held by the other session, so its source is reused and the creation
    // procedure is not run. The count becomes 2, one for each session, and the old source loses
    // its last user.
    ASSERT_EQ(a->switchMedia(r), 0);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("shared-new"), 2);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("shared-old"), -1);
    EXPECT_EQ(host.log->count("create shared-new"), 1) << "one host source serves both";
    ASSERT_TRUE(deliver("shared-new", 0, 'I', 5));
    EXPECT_EQ(fills(ch1), (std::vector<unsigned char>{5}));
    EXPECT_EQ(fills(ch2), (std::vector<unsigned char>{5}));
    MediaStopInfoRequest stop;
    // Stopping one session takes the count from 2 to 1. The source must stay started for the
    // other, which the next frame proves.
    a->stopMedia(stop);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("shared-new"), 1);
    ASSERT_TRUE(deliver("shared-new", 0, 'P', 6));
    EXPECT_EQ(fills(ch2), (std::vector<unsigned char>{5, 6})) << "the other session keeps its flow";
    b->stopMedia(stop);
}

TEST_F(Controls, NoSwitchAfterTheFlowEnded) {
    FakeTransportChannel ch;
    SessionPtr s = streaming("ended", ch);
    MediaStopInfoRequest stop;
    ASSERT_EQ(s->stopMedia(stop), 0);
    MediaSwitchInfoRequest r;
    r.dataSourceId = "after-end";
    r.liveStreamCreateProc = host.proc();
    // The request is valid in itself; it fails because of the stopped session. The refusal comes
    // before the creation procedure runs, so no host source is made that would have to be ended
    // again.
    EXPECT_EQ(s->switchMedia(r), -1);
    EXPECT_EQ(CMediaSession::GetDataSrcRef("after-end"), -1);
    EXPECT_EQ(host.log->count("create after-end"), 0);
}

// ---- inquiries and hand-overs ----

TEST_F(Controls, InquiriesReachTheLiveSource) {
    FakeTransportChannel ch;
    SessionPtr s = streaming("inquiry", ch);
    ControlledSource* src = host.source("inquiry");
    ASSERT_NE(src, nullptr);

    src->extAnswer = "answer";
    // The caller passes plain strings. The session wraps the text in a MediaExtInquiry for the
    // source, which is why the source logs the size of that structure while the caller gets the
    // size of a string.
    const std::string in = "question";
    std::string out;
    int len = 0;
    EXPECT_EQ(s->getMediaExt(MEDIA_EXT_INQUIRY, &in, &out, len), 0);
    EXPECT_EQ(out, "answer");
    // The length reports the size of the string object, not the six characters of "answer".
    EXPECT_EQ(len, static_cast<int>(sizeof(std::string)));
    EXPECT_EQ(host.log->count("inquiry ext 2 question " + std::to_string(sizeof(MediaExtInquiry))), 1);
    EXPECT_EQ(src->lastInquirySession, CMediaSessionAccess::impl(*s).identity()) << "the answer's address";
    src->extResult = -3;
    LogCapture logs;
    // A negative answer from the source is returned unchanged instead of being turned into a
    // general -1.
    EXPECT_EQ(s->getMediaExt(MEDIA_EXT_INQUIRY, &in, &out, len), -3);
    EXPECT_EQ(logs.countContaining("getExt failed: ret=-3"), 1u);
    // The source is still set to answer -3, so the -1 here comes from the session's own check of
    // the option.
    EXPECT_EQ(s->getMediaExt(static_cast<MediaExtOpt>(1), &in, &out, len), -1);
    EXPECT_EQ(logs.countContaining("Unsupported option: opt=1"), 1u);

    Json::Value v;
    v["cmd"] = "seek";
    EXPECT_EQ(s->streamControl(v), 7);
    EXPECT_EQ(host.log->count("inquiry control seek"), 1);

    StreamSourceInfo info;
    EXPECT_EQ(s->GetStreamSourceInfo(info), 0);
    EXPECT_NE(info.source, nullptr) << "the converter channel that serves the session";

    int kind = -1;
    // The start values differ from the expected ones, so the checks show that the call really
    // wrote the kind and the sent count.
    unsigned long long sent = 1, received = 1;
    s->GetStatisticInfo(kind, &sent, &received);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(sent, 0u);
    uint8_t on = 1;
    ASSERT_EQ(s->setOption(MEDIA_SESSION_MEDIAFLOW_ENABLE, &on, 1), 0);
    ASSERT_TRUE(deliver("inquiry", 0, 'I', 1));
    // The received counter is optional: a null pointer is accepted. One frame from frameOf
    // accounts for the 24 bytes.
    s->GetStatisticInfo(kind, &sent, nullptr);
    EXPECT_EQ(sent, 24u) << "bytes of the frame sent";

    EXPECT_EQ(s->updateMedia(TransformatParameterEx()), 0);
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

// Reception statistics of a receiving media, from the packets the channel delivered.
TEST_F(Controls, RtpStatisticsOfAReceivingMedia) {
    FakeTransportChannel ch;
    SessionPtr s(CMediaSession::create(nullptr));
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    uint8_t on = 1;
    ASSERT_EQ(s->setOption(MEDIA_SESSION_RTP_STAT_ENABLE, &on, 1), 0);
    ASSERT_EQ(s->createMedia(liveRequest("stats", kDataIn | kDataOut)), 0);
    MediaConfigInfoResponse r;
    ASSERT_EQ(s->configMedia(config(0, kDirectionReceive, TRANSFORMAT_RTP, 0), r), 0);
    ASSERT_EQ(s->configMedia(config(1, kDirectionSend, TRANSFORMAT_RTP, 2), r), 0);
    // Fatal on failure, because the loop below calls this callback directly to play the part of
    // the channel.
    ASSERT_TRUE(ch.hasMediaCallback());
    // Sequence numbers 10, 11, 13, 14: one lost of five expected.
    for (uint16_t seq : {10, 11, 13, 14}) {
        // A plain RTP packet: 12 header bytes with payload type 96 and SSRC 0xABCD0001, then 8
        // bytes of payload. The sequence numbers stay below 256, so the high byte can be a
        // constant 0.
        const unsigned char rtp[] = {0x80, 96, 0, static_cast<unsigned char>(seq), 0, 0, 0, static_cast<unsigned char>(seq), 0xAB, 0xCD, 0x00, 0x01,
                                     1, 2, 3, 4, 5, 6, 7, 8};
        CMediaFrame packet(sizeof(rtp), 0);
        packet.putBuffer(rtp, sizeof(rtp));
        ch.mediaCallback(0, packet, nullptr);
    }
    RtpStatistics st;
    ASSERT_EQ(s->getRtpStatInfo(0, st), 0);
    EXPECT_EQ(st.ssrc, 0xABCD0001u);
    // The range runs from 10 to 14, which is 14 - 10 + 1 = 5 packets. Four arrived, so one is
    // lost.
    EXPECT_EQ(st.expected, 5u);
    EXPECT_EQ(st.lost, 1u);
    // Each packet counts with its header: 12 + 8 = 20 bytes, times four.
    EXPECT_EQ(st.total_bytes, 4u * 20u) << "bytes of the packets received";
    LogCapture logs;
    // Media 1 is configured for sending, so it has no reception statistics and the request is
    // refused with a text of its own.
    EXPECT_EQ(s->getRtpStatInfo(1, st), -1);
    EXPECT_EQ(logs.countContaining("the data of current media(trackId=1) is out"), 1u);
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

// The methods give fixed answers and record nothing; the test looks at the number of owners of the
// adapter, not at calls to it.
class CountingAdapter : public IMediaAdapter {
public:
    int putFrame(int, const CMediaFrame&) override { return 0; }
    int getFrame(int, CMediaFrame&) override { return -1; }
    void destroy() override {}
};

TEST_F(Controls, MediaAdapterGoesToSourceAndSink) {
    FakeTransportChannel ch;
    SessionPtr s(CMediaSession::create(nullptr));
    ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
    ASSERT_EQ(s->createMedia(liveRequest("adapter", kDataIn | kDataOut)), 0);
    Norvi::Memory::TSharedPtr<IMediaAdapter> adapter(new CountingAdapter);
    EXPECT_EQ(s->setMediaAdapter(adapter), 0);
    // One owner is the test's own pointer, so 2 or more means that the session side holds it as
    // well. The exact number of holders is left open.
    EXPECT_GE(adapter.useCount(), 2) << "kept by the data sink";
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

// The app data callback runs on the send road for media whose callback byte is set.
TEST_F(Controls, AppDataCallbackSeesFramesOfMarkedMedia) {
    FakeTransportChannel ch;
    SessionPtr s = streaming("appdata", ch);
    struct Counter {
        std::vector<int> media;
        // The result decides what happens to the frame: 0 drops it and 1 lets it go on to the
        // channel.
        int run(int& m, const CMediaFrame&) {
            media.push_back(m);
            return m == 1 ? 0 : 1;  // drops audio
        }
    } counter;
    ASSERT_EQ(s->setAppDataCallback(Norvi::Ostrel::TFunction2<int, int&, const CMediaFrame&>(&counter, &Counter::run)), 0);
    // One byte per media index. Media 0 is unmarked, so its frame goes out without the callback
    // being asked; media 1 is marked, and its frame 2 is dropped by the callback. That leaves {1}
    // both as the media seen and as the fills sent.
    uint8_t marks[8] = {0, 1};
    ASSERT_EQ(s->setOption(MEDIA_SESSION_STREAM_CB_ENABLE, marks, 8), 0);
    ASSERT_TRUE(deliver("appdata", 0, 'I', 1));
    ASSERT_TRUE(deliver("appdata", 1, 'A', 2));
    EXPECT_EQ(counter.media, (std::vector<int>{1}));
    EXPECT_EQ(fills(ch), (std::vector<unsigned char>{1}));
    MediaStopInfoRequest stop;
    s->stopMedia(stop);
}

// Packets the host puts for the sink reach it only with data uniform set before configMedia.
TEST_F(Controls, SinkPacketsOnlyWithDataUniform) {
    for (const bool uniform : {false, true}) {
        SCOPED_TRACE(uniform);
        FakeTransportChannel ch;
        SessionPtr s(CMediaSession::create(nullptr));
        ASSERT_EQ(s->setTransport(&ch, nullptr), 0);
        if (uniform) {
            // The option has to be set before configMedia below, since that is where the internal
            // put road is attached.
            uint8_t on = 1;
            ASSERT_EQ(s->setOption(MEDIA_SESSION_DATA_UNIFORM_ENABLE, &on, 1), 0);
        }
        // Each pass uses its own id, so the two sessions do not meet in the same source.
        const std::string id = uniform ? "uniform-on" : "uniform-off";
        ASSERT_EQ(s->createMedia(liveRequest(id.c_str(), kDataIn | kDataOut)), 0);
        struct Seen {
            // The recorded sizes are the evidence of arrival, since putSinkPacket returns 0 in
            // both passes.
            std::vector<unsigned> sizes;
            void run(int, CMediaFrame& f) { sizes.push_back(f.size()); }
        } seen;
        ASSERT_EQ(s->attach(TRANSFORMAT_RTP, CMediaSession::FrameProc(&seen, &Seen::run)), 0);
        // Starts before configMedia because the attach text is logged during that call.
        LogCapture logs;
        MediaConfigInfoResponse r;
        ASSERT_EQ(s->configMedia(config(0, kDirectionReceive, TRANSFORMAT_RTP, 0), r), 0);
        EXPECT_EQ(logs.countContaining("attach Internal putframe."), uniform ? 1u : 0u);
        EXPECT_EQ(CMediaSessionAccess::impl(*s).m_internalPutFrameAttached, uniform ? 1 : 0);
        // A 12-byte RTP header and 4 payload bytes. The sink callback must see all 16, so the
        // packet arrives with its header still on.
        const unsigned char rtp[] = {0x80, 96, 0, 1, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 9, 9, 9, 9};
        CMediaFrame packet(sizeof(rtp), 0);
        packet.putBuffer(rtp, sizeof(rtp));
        EXPECT_EQ(s->putSinkPacket(0, packet), 0);
        EXPECT_EQ(seen.sizes, uniform ? std::vector<unsigned>{sizeof(rtp)} : std::vector<unsigned>{});
        MediaStopInfoRequest stop;
        s->stopMedia(stop);
    }
}

}  // namespace
