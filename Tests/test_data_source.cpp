// The data-source layer: the host event record's conversion, the event fan-out
// and its slot table, the converter choice, frame levels, the process-wide
// manager's sharing and counting, and the live source's join with replay, its
// channels per destination type, its group-of-pictures cache and its stop rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Media/Data/DataSourceManager.h"
#include "Media/Data/LiveDataSource.h"
#include "support/LogCapture.h"
#include "support/PrivateFrames.h"
#include "support/SessionFakes.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using corvalent_test::SourceFactory;

namespace {

// One H264 video track at 90000 Hz. The text has no realsdp:false in it, so the description counts
// as real and is replayed even to sessions that check the flag.
const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

// Records (event, sdp) per procedure.
struct EventRecorder {
    // Both vectors grow by one per call, so seen[i] and records[i] belong to the same event. They
    // hold copies, because the record arrives by reference and the checks run after the call has
    // returned.
    std::vector<std::pair<int, std::string>> seen;
    std::vector<TransformatParameterEx> records;
    void on(int event, TransformatParameterEx& p) {
        seen.emplace_back(event, p.sdp);
        records.push_back(p);
    }
    // The procedure carries this recorder's address, so the recorder must stay in place and
    // outlive its registration. Two procedures made from one recorder compare equal, which is how
    // a repeated registration is recognised and how a fresh proc() can unregister an earlier one.
    CDataSource::EventProc proc() { return CDataSource::EventProc(this, &EventRecorder::on); }
};

// Records the frames a session procedure gets.
struct FrameRecorder {
    std::vector<int> types;
    std::vector<int> indexes;
    void on(int index, CMediaFrame& f) {
        types.push_back(f.getType());
        indexes.push_back(index);
    }
    CDataSource::FrameProc proc() { return CDataSource::FrameProc(this, &FrameRecorder::on); }
};

// A text longer than the array is cut to leave the last byte for its end, and a shorter one is
// padded with zeros by strncpy.
StreamEventInfo eventInfo(const std::string& sdp) {
    StreamEventInfo e;
    std::strncpy(e.sdp, sdp.c_str(), sizeof(e.sdp) - 1);
    return e;
}

// Sets a type and a size of 16 bytes but no contents and no frame information. That is enough to
// follow a frame through a channel without a converter; tests that need a converter to read the
// frame use makePrivateFrame.
CMediaFrame rawFrame(int type) {
    CMediaFrame f(16, 0);
    f.resize(16);
    f.setType(type);
    return f;
}

struct SourceDeleter {
    // A source goes away through destroy(), which refuses with -1 while a user has not stopped.
    // The result is dropped here, so a test that cares about it has to call destroy() itself, as
    // LiveSourceTest::TearDown does.
    void operator()(CDataSource* s) const {
        if (s) s->destroy();
    }
};
using SourcePtr = std::unique_ptr<CDataSource, SourceDeleter>;

TEST(StreamEventRecord, ConversionAndRealSdpFlag) {
    // The flag drops to 0 only when the exact lower-case text realsdp:false occurs, anywhere and
    // with or without a line around it. Another case or a space after the colon leaves it at 1,
    // and so does an empty text.
    const struct {
        std::string sdp;
        int realSdp;
    } cases[] = {
        {"", 1},
        {"v=0\r\na=x:realsdp:false\r\n", 0},
        {"realsdp:false", 0},
        {"a=realsdp:False\r\n", 1},
        {"a=realsdp: false\r\n", 1},
        {"REALSDP:FALSE", 1},
    };
    for (const auto& c : cases) {
        StreamEventInfo e = eventInfo(c.sdp);
        // Five different values, so that two fields swapped by the conversion cannot pass.
        e.kind = 4;
        e.eventArg1 = 5;
        e.eventArg2 = 6;
        e.eventArg3 = 7;
        e.sessionId = 8;
        const TransformatParameterEx p = toTransformatParameter(&e);
        EXPECT_EQ(p.sdp, c.sdp);
        EXPECT_EQ(p.realSdp, c.realSdp) << c.sdp;
        EXPECT_EQ(p.kind, 4);
        EXPECT_EQ(p.eventArg1, 5);
        EXPECT_EQ(p.eventArg2, 6);
        EXPECT_EQ(p.eventArg3, 7u);
        EXPECT_EQ(p.sessionId, 8u);
        EXPECT_EQ(p.extParam[0], 0u);
        EXPECT_EQ(p.update, 0);
    }
    // A text that fills the whole array without its end is cut within the array.
    StreamEventInfo full;
    // No zero byte is left in the array, so a copy that looks for the end would run on into the
    // fields behind it. For an array of N bytes the result must be N - 1 characters long.
    std::memset(full.sdp, 'x', sizeof(full.sdp));
    LogCapture logs;
    EXPECT_EQ(toTransformatParameter(&full).sdp, std::string(sizeof(full.sdp) - 1, 'x'));
    EXPECT_EQ(toTransformatParameter(nullptr).sdp, "");
}

TEST(DataSourceBase, FanOutAndItsSlotTable) {
    SourcePtr src(CDataSource::create(0, "fan-out"));
    ASSERT_TRUE(src);
    EventRecorder a, b;
    LogCapture logs;
    EXPECT_EQ(src->registerEventProc(a.proc()), 0);
    // A repeat returns 0 like a first registration and takes no slot; only the log tells the two
    // apart.
    EXPECT_EQ(src->registerEventProc(a.proc()), 0);
    EXPECT_EQ(logs.countContaining("this event proc already exist!"), 1u);
    EXPECT_EQ(src->registerEventProc(b.proc()), 0);
    TransformatParameterEx desc(kSdp.c_str(), 0);
    src->handle_event(0, desc);
    src->handle_event(5, desc);  // unknown: event 1 with an empty record
    ASSERT_EQ(a.seen.size(), 2u) << "one slot for a procedure registered twice";
    EXPECT_EQ(a.seen[0], std::make_pair(0, kSdp));
    EXPECT_EQ(a.seen[1], std::make_pair(1, std::string()));
    // The record handed on under event 1 has a session id of all one bits and is marked real
    // although its text is empty, the same flag the conversion gives an empty text.
    EXPECT_EQ(a.records[1].sessionId, ~0ULL);
    EXPECT_EQ(a.records[1].realSdp, 1);
    EXPECT_EQ(logs.countContaining("stream source eventType:5!"), 1u);
    EXPECT_EQ(b.seen, a.seen);

    EXPECT_EQ(src->unRegisterEventProc(b.proc()), 0);
    // Taking out a procedure that is no longer there also returns 0 and shows only in the log, so
    // a caller may unregister twice.
    EXPECT_EQ(src->unRegisterEventProc(b.proc()), 0);
    EXPECT_EQ(logs.countContaining("this event proc not found!"), 1u);
    EXPECT_EQ(src->registerEventProc(CDataSource::EventProc()), -1) << "an empty procedure";
    EXPECT_EQ(src->unRegisterEventProc(a.proc()), 0);

    // 256 procedures fit; the 257th is refused with the signal's code.
    std::vector<EventRecorder> many(257);
    // a and b have left by now, so all 256 places must be free again. If their slots were not
    // reused, this loop would stop short of its end.
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(src->registerEventProc(many[i].proc()), 0) << i;
    logs.clear();
    EXPECT_EQ(src->registerEventProc(many[256].proc()), -1);
    // The signal's own code -3 appears only in the log; the caller of registerEventProc sees -1.
    EXPECT_EQ(logs.countContaining("attach failed.ret:-3"), 1u);
    // The recorders in many die before src, which was declared earlier, so their procedures are
    // taken out while the addresses they hold are still good.
    for (size_t i = 0; i < 256; ++i) src->unRegisterEventProc(many[i].proc());
}

// Stands in for a session's converter procedure. It returns null each time, so a test learns from
// calls whether the user's road was taken, without needing a converter.
struct NullTransformat {
    int calls = 0;
    ITransformat* make(int, int) {
        ++calls;
        return nullptr;
    }
};

TEST(DataSourceBase, ConverterChoice) {
    initCorvalentParseCreaterComponent();
    SourceFactory factory;
    // Set before init, because init is what makes the host source through the factory.
    factory.packetType = 16;
    SourcePtr src(CDataSource::create(0, "choice"));
    SourceParam sp;
    // init accepts an empty event procedure, whereas registerEventProc returns -1 for one.
    ASSERT_EQ(src->init(factory.proc(), &sp, CDataSource::EventProc()), 0);
    NullTransformat user;
    PacketAttr attr;
    int state = kAttachNone;
    LogCapture logs;
    // Source type 16 (JT/T 1078): the user procedure is asked, and its null refused.
    EXPECT_EQ(src->setPacketAttr(2, 0, 0, TransformatCreateProc(&user, &NullTransformat::make), &attr, &state), -1);
    EXPECT_EQ(user.calls, 1);
    EXPECT_EQ(logs.countContaining("create user provide transformat."), 1u);
    EXPECT_EQ(logs.countContaining("get transformat failed! src Type: 16, dst Type:2"), 1u);
    // The refused attach leaves the state as it was, so this session has not been counted on a
    // channel.
    EXPECT_EQ(state, kAttachNone);
    // get_transformat takes both types as arguments, so the host's type 16 plays no part in these
    // rows. Type 16 on either side goes to the user procedure, and so does 1 to 2.
    const struct {
        int src, dst;
        bool component;
    } cases[] = {{2, 2, true}, {0, 7, true}, {1, 2, false}, {2, 16, false}, {16, 2, false}};
    for (const auto& c : cases) {
        logs.clear();
        ITransformat* tf = src->get_transformat(c.src, c.dst);
        EXPECT_EQ(logs.countContaining("create inner support transformat."), c.component ? 1u : 0u);
        EXPECT_EQ(logs.countContaining("create user provide transformat."), c.component ? 0u : 1u);
        if (!c.component) {
            EXPECT_EQ(tf, nullptr);
        }
        // The converter belongs to the caller of get_transformat, so it is destroyed here. For the
        // component rows only the choice is checked, not whether a converter came back.
        if (tf) tf->destroy();
    }
    // One call from setPacketAttr plus one for each of the three rows marked false.
    // get_transformat is given no procedure, so it uses the one kept from setPacketAttr, even
    // though that attach failed.
    EXPECT_EQ(user.calls, 4) << "the procedure given last stays";
}

TEST(DataSourceBase, FrameLevelFromFrameInformation) {
    SourcePtr src(CDataSource::create(0, "level"));
    CMediaFrame bare = rawFrame('I');
    // 9 is none of the levels the function assigns, so finding it afterwards proves that a frame
    // without frame information is left untouched.
    bare.setLevel(9);
    EXPECT_EQ(src->setFrameLevelForPlv(bare), -1);
    EXPECT_EQ(bare.getLevel(), 9);
    CMediaFrame empty;
    EXPECT_EQ(src->setFrameLevelForPlv(empty), -1);
    const struct {
        int type;
        int level;
    } cases[] = {{'I', 0}, {'A', 1}, {'P', 2}, {'B', 3}};
    for (const auto& c : cases) {
        CMediaFrame f = rawFrame(c.type);
        Norvi::Lumivo::MediaFrameInfo info;
        info.type = c.type;
        // The information is written through this second handle and read back through f, which
        // works only because both refer to the same packet.
        Norvi::Lumivo::CMediaFrame packet = f.getPacket();
        ASSERT_TRUE(packet.setFrameInfo(info));
        EXPECT_EQ(src->setFrameLevelForPlv(f), 0);
        EXPECT_EQ(f.getLevel(), c.level) << c.type;
    }
}

TEST(DataSourceManager, LiveSourcesSharedAndCounted) {
    // The manager lives as long as the process and is shared by the tests, so each test uses ids
    // of its own and takes its sources out again; a leftover would raise the counts seen by a
    // later user of the same id.
    CDataSourceManager* m = CDataSourceManager::instance();
    EXPECT_EQ(m, CDataSourceManager::instance());
    CDataSource* a = m->createDataSource(0, "mgr-live");
    CDataSource* b = m->createDataSource(0, "mgr-live");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->getRef(), 2);
    EXPECT_EQ(m->GetDataSrcRef("mgr-live"), 2);
    EXPECT_EQ(m->GetDataSrcRef("mgr-none"), -1);
    EXPECT_EQ(m->createDataSource(2, "mgr-live"), nullptr);
    EXPECT_EQ(m->createDataSource(0, nullptr), nullptr);
    {
        LogCapture logs;
        // Playback sources are one per request, never shared.
        CDataSource* v1 = m->createDataSource(1, "mgr-vod");
        CDataSource* v2 = m->createDataSource(1, "mgr-vod");
        ASSERT_NE(v1, nullptr);
        ASSERT_NE(v2, nullptr);
        EXPECT_NE(v1, v2);
        EXPECT_EQ(m->GetDataSrcRef("mgr-vod"), -1) << "not in the live map";
        // A playback source needs neither release nor stop first: each is destroyed by this one
        // call, under whatever identity is given.
        EXPECT_EQ(m->destroyDataSource(1, v1, 1), 0);
        EXPECT_EQ(m->destroyDataSource(1, v2, 2), 0);
        EXPECT_EQ(logs.countContaining("destroy vod data Source"), 2u);
        EXPECT_EQ(CDataSource::create(5, "x"), nullptr);
        EXPECT_EQ(logs.countContaining("invalid data source type:5."), 1u);
    }

    // Each user releases, stops and destroys under its own identity.
    const uint64_t userA = 0x100000001ULL, userB = 0x200000001ULL;  // equal low 32 bits
    // Cut to 32 bits both identities would be 1, and the second user's release could not be told
    // from the first's.
    EXPECT_EQ(m->releaseDataSource(0, a, userA), 0);
    EXPECT_EQ(m->GetDataSrcRef("mgr-live"), 1);
    EXPECT_EQ(m->releaseDataSource(0, b, userB), 0);
    // The id leaves the live map with the last release, but the source itself lives on until its
    // users have stopped and it is destroyed. That is why a is still used below.
    EXPECT_EQ(m->GetDataSrcRef("mgr-live"), -1);
    EXPECT_EQ(m->releaseDataSource(0, b, userB), -1) << "no longer in the live map";
    EXPECT_EQ(m->releaseDataSource(0, nullptr, userB), -1);
    EXPECT_EQ(m->releaseDataSource(1, a, userB), 0) << "nothing to do for a playback kind";

    LogCapture logs;
    // The call returns 0 although nothing is destroyed, because two users have yet to stop. The
    // pointer stays valid and userB may try again later.
    EXPECT_EQ(m->destroyDataSource(0, a, userB), 0);
    EXPECT_EQ(logs.countContaining("destroy data source failed, m_stopref:2"), 1u) << "not stopped yet";
    int state = kAttachNone;
    // One stop for each of the two createDataSource calls brings the count from 2 to 0. No session
    // was attached to type 2, yet the stops still count.
    a->stop(2, CDataSource::FrameProc(), nullptr, &state);
    a->stop(2, CDataSource::FrameProc(), nullptr, &state);
    EXPECT_EQ(m->destroyDataSource(0, a, 7), 0) << "nothing recorded under 7";
    EXPECT_EQ(m->destroyDataSource(0, a, userB), 0);
    EXPECT_EQ(logs.countContaining("destroy live data src:"), 1u);
    EXPECT_EQ(m->destroyDataSource(0, nullptr, userB), -1);
    // The source behind a is already gone, so the kind has to be refused before the pointer is
    // touched.
    EXPECT_EQ(m->destroyDataSource(3, a, userB), -1);

    CDataSource* fresh = m->createDataSource(0, "mgr-live");
    EXPECT_EQ(fresh->getRef(), 1) << "a new source after the last release";
    EXPECT_EQ(m->releaseDataSource(0, fresh, userA), 0);
    fresh->stop(2, CDataSource::FrameProc(), nullptr, &state);
    EXPECT_EQ(m->destroyDataSource(0, fresh, userA), 0);
}

TEST(DataSourceManager, FrameStatisticsByIdOrAll) {
    CDataSourceManager* m = CDataSourceManager::instance();
    CDataSource* a = m->createDataSource(0, "stat-a");
    CDataSource* b = m->createDataSource(0, "stat-b");
    auto* la = static_cast<CLiveDataSource*>(a);
    auto* lb = static_cast<CLiveDataSource*>(b);
    LogCapture logs;
    // Everything from the question mark on is cut off before the lookup, so the id searched and
    // logged is stat-none and the token never reaches the log.
    m->DoFrameStatistics("stat-none?token=zzz", true);
    EXPECT_EQ(logs.countContaining("DoFrameStatistics failed, content:stat-none is not existed"), 1u);
    EXPECT_EQ(logs.countContaining("zzz"), 0u);
    m->DoFrameStatistics("", true);
    m->DoFrameStatistics("stat-b", false);
    (void)la;
    (void)lb;
    for (CDataSource* s : {a, b}) {
        // The pointer's own value serves as the user identity, which keeps the two sources' users
        // apart. The order matters: a destroy before the stop would leave the source alive.
        m->releaseDataSource(0, s, reinterpret_cast<uintptr_t>(s));
        int state = kAttachNone;
        s->stop(0, CDataSource::FrameProc(), nullptr, &state);
        m->destroyDataSource(0, s, reinterpret_cast<uintptr_t>(s));
    }
}

// A live source with its host source and a description, as sessions see it.
class LiveSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Types that differ need the built-in converters, so the component must be set up before a
        // test attaches to type 2. It runs again for every test and has to bear that.
        initCorvalentParseCreaterComponent();
        src.reset(static_cast<CLiveDataSource*>(CDataSource::create(0, "live")));
        ASSERT_EQ(src->init(factory.proc(), &param, first.proc()), 0);
        ASSERT_NE(factory.last, nullptr);
    }
    void TearDown() override {
        // Ownership is taken from the pointer so that destroy() runs once and its result can be
        // checked. A test that leaves a session unstopped fails here with -1.
        CLiveDataSource* s = src.release();
        if (s) {
            ASSERT_EQ(s->destroy(), 0);
        }
    }
    // One session's share: counted on a channel, started, stopped.
    struct User {
        FrameRecorder frames;
        int state = kAttachNone;
    };
    int attach(User& u, int dst, uint8_t cache = 0) {
        PacketAttr attr;
        attr.cacheEnable = cache;
        // Stands for the count that createDataSource takes for a session. leave() gives it back
        // with release() and then stops, so every attach needs one leave with the same User and
        // type.
        src->addRef();
        return src->setPacketAttr(dst, 0, 0, TransformatCreateProc(), &attr, &u.state);
    }
    void leave(User& u, int dst) {
        src->release();
        src->stop(dst, u.frames.proc(), nullptr, &u.state);
    }

    SourceFactory factory;
    SourceParam param;
    EventRecorder first;
    // Declared last and therefore destroyed first, while the factory, the parameters and the first
    // recorder still exist.
    std::unique_ptr<CLiveDataSource, SourceDeleter> src;
};

TEST_F(LiveSourceTest, JoinReplaysTheStoredDescription) {
    EventRecorder early;
    SourceParam p;
    ASSERT_EQ(src->init(factory.proc(), &p, early.proc()), 0);
    EXPECT_TRUE(early.seen.empty()) << "nothing reported yet: nothing replayed";
    early.seen.clear();
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(factory.log->count("init"), 1) << "one host init";

    factory.last->emit(0, kSdp);
    EventRecorder late;
    ASSERT_EQ(src->init(factory.proc(), &p, late.proc()), 0);
    ASSERT_EQ(late.seen.size(), 1u);
    EXPECT_EQ(late.seen[0], std::make_pair(0, kSdp));
    EXPECT_EQ(first.seen.size(), 1u) << "the replay goes to the joiner only";

    factory.last->emit(12, kSdp + "a=second\r\n");
    EventRecorder late12;
    ASSERT_EQ(src->init(factory.proc(), &p, late12.proc()), 0);
    ASSERT_EQ(late12.seen.size(), 2u);
    EXPECT_EQ(late12.seen[0], std::make_pair(0, kSdp)) << "the stored description is event 0's";
    // The text sent with event 12 ended in a=second, but it is not stored: the replay of 12
    // carries the text of event 0.
    EXPECT_EQ(late12.seen[1], std::make_pair(12, kSdp));

    // A description marked not real is replayed only to a session that does not check.
    factory.last->emit(0, "v=0\r\na=realsdp:false\r\n");
    EventRecorder checking, trusting;
    SourceParam noCheck;
    noCheck.checkFlag = 0;
    ASSERT_EQ(src->init(factory.proc(), &p, checking.proc()), 0);
    ASSERT_EQ(src->init(factory.proc(), &noCheck, trusting.proc()), 0);
    EXPECT_TRUE(checking.seen.empty());
    // One event and not two, because the new event 0 has taken the place of 12 as the last event.
    ASSERT_EQ(trusting.seen.size(), 1u);
    // These recorders die with the test body while the fixture's source lives on, so none of their
    // procedures may stay registered.
    for (EventRecorder* r : {&early, &late, &late12, &checking, &trusting}) src->unRegisterEventProc(r->proc());
}

TEST_F(LiveSourceTest, StartNeedsADescriptionAsTheLastEvent) {
    User u;
    // Attaching works before any description has come; only start depends on the last event.
    ASSERT_EQ(attach(u, 0), 0);
    LogCapture logs;
    EXPECT_EQ(src->start(0, u.frames.proc(), nullptr, false), -1) << "nothing reported yet";
    factory.last->emit(0, kSdp);
    for (int e : {2, 8, 14, 16, 28, 29, 30, 32, 37, 38}) factory.last->emit(e, "");
    EXPECT_EQ(src->start(0, u.frames.proc(), nullptr, false), 0) << "those events keep the last event";
    factory.last->emit(4, "");
    User v;
    ASSERT_EQ(attach(v, 0), 0);
    EXPECT_EQ(src->start(0, v.frames.proc(), nullptr, false), -1);
    EXPECT_EQ(logs.countContaining("live data source user process crushed!"), 2u);
    factory.last->emit(12, "");
    EXPECT_EQ(src->start(0, v.frames.proc(), nullptr, false), 0);
    // One event 0, ten events from the loop, then 4 and 12: 1 + 10 + 2 = 13. Events that leave the
    // last event alone are still passed on.
    EXPECT_EQ(first.seen.size(), 13u) << "every event reached the registered procedure";
    leave(u, 0);
    leave(v, 0);
}

TEST_F(LiveSourceTest, ChannelsPerDestinationTypeAndTheirCounts) {
    factory.ssrcList = {0xAAAA0001u, 0xAAAA0002u};
    // SetUp has already made the host source, so the list is given to that object as well as to
    // the factory.
    factory.last->ssrcList = factory.ssrcList;
    factory.last->emit(0, kSdp);
    User u, v, w;
    ASSERT_EQ(attach(u, 0), 0) << "equal types: a channel without a converter";
    ASSERT_EQ(attach(v, 0), 0);
    ASSERT_EQ(attach(w, 2), 0);
    EXPECT_EQ(src->channelCount(), 2);
    EXPECT_EQ(src->channelRefCount(0), 2);
    EXPECT_EQ(src->channelRefCount(2), 1);
    EXPECT_EQ(u.state, kAttachCounted);
    // u.state already says counted, so this second call only updates the attributes and the count
    // stays at 2. A null attribute record is accepted.
    ASSERT_EQ(src->setPacketAttr(0, 1, 2, TransformatCreateProc(), nullptr, &u.state), 0);
    EXPECT_EQ(src->channelRefCount(0), 2) << "a session is counted once";

    TrackInfo t;
    EXPECT_EQ(src->getTrackInfo(t, 1, 0), 0);
    EXPECT_EQ(t.ssrc, 0xAAAA0002u) << "type 0: only the host's SSRC";
    TrackInfo t5;
    EXPECT_EQ(src->getTrackInfo(t5, 5, 2), 0);
    EXPECT_EQ(t5.ssrc, 0u) << "the host filled fewer SSRCs";

    ASSERT_EQ(src->start(0, u.frames.proc(), nullptr, false), 0);
    ASSERT_EQ(src->start(0, v.frames.proc(), nullptr, false), 0);
    EXPECT_EQ(factory.log->count("start"), 1);
    CMediaFrame f = rawFrame('I');
    factory.last->deliver(0, f);
    EXPECT_EQ(u.frames.types, std::vector<int>{'I'});
    EXPECT_EQ(v.frames.types, std::vector<int>{'I'});

    leave(u, 0);
    EXPECT_EQ(src->channelRefCount(0), 1);
    EXPECT_EQ(u.state, kAttachStopped);
    EXPECT_EQ(src->setPacketAttr(0, 0, 0, TransformatCreateProc(), nullptr, &u.state), -1) << "stopped once";
    factory.last->deliver(0, f);
    EXPECT_EQ(u.frames.types.size(), 1u) << "the first stop detached only its own procedure";
    EXPECT_EQ(v.frames.types.size(), 2u);
    leave(v, 0);
    EXPECT_EQ(src->channelRefCount(0), -1) << "the last user ends the channel";
    EXPECT_EQ(factory.log->count("stop"), 0) << "type 2 is still served";

    // The refusal leaves the source intact, so w can still leave in the normal way afterwards.
    EXPECT_EQ(src->destroy(), -1) << "w has not stopped";
    leave(w, 2);
    EXPECT_EQ(factory.log->count("stop"), 1);
    EXPECT_EQ(src->channelCount(), 0);
}

TEST_F(LiveSourceTest, LateJoinerStartsAtTheLastKeyFrame) {
    factory.last->emit(0, kSdp);
    User u, v;
    ASSERT_EQ(attach(u, 0, 1), 0);
    ASSERT_EQ(src->start(0, u.frames.proc(), nullptr, true), 0);
    const int types[] = {'P', 'I', 'P', 'P', 'I', 'P', 'P'};
    uint64_t pts = 0;
    for (int t : types) {
        CMediaFrame f = corvalent_test::makePrivateFrame(t, 2, corvalent_test::h264AccessUnit(200, t == 'I'), pts += 40);
        factory.last->deliver(0, f);
    }
    EXPECT_EQ(u.frames.types.size(), 7u);
    // An RTP session alone on its new channel gets the group since the last key frame first.
    ASSERT_EQ(attach(v, 2, 1), 0);
    ASSERT_EQ(src->start(2, v.frames.proc(), nullptr, true), 0);
    std::vector<int> replayed;
    for (int t : v.frames.types)
        if (replayed.empty() || replayed.back() != t || t == 'P') replayed.push_back(t);
    EXPECT_EQ(replayed, (std::vector<int>{'I', 'P', 'P'}));
    const size_t before = v.frames.types.size();
    CMediaFrame live = corvalent_test::makePrivateFrame('P', 2, corvalent_test::h264AccessUnit(50, false), pts += 40);
    factory.last->deliver(0, live);
    EXPECT_GT(v.frames.types.size(), before) << "then live frames";
    leave(u, 0);
    leave(v, 2);
}

}  // namespace

// A session's send road asks for its track figures while a frame passes
// through it (a sender report due with that frame): the delivering thread
// holds the channel lock already, and the call must not wait for it.
namespace {
struct TrackAsker {
    CLiveDataSource* src = nullptr;
    int failures = 0;
    std::vector<uint32_t> packetCounts;
    void on(int mediaIndex, CMediaFrame&) {
        TrackInfo t;
        // t is new on each call, so a failed query would record a packet count of 0 rather than
        // the previous figure.
        if (src->getTrackInfo(t, mediaIndex, 2) < 0) ++failures;
        packetCounts.push_back(t.packetCount);
    }
};
}  // namespace

TEST_F(LiveSourceTest, TrackInfoFromInsideTheFrameProcedure) {
    factory.last->emit(0, kSdp);
    User u;
    ASSERT_EQ(attach(u, 2), 0);
    TrackAsker asker;
    asker.src = src.get();
    const CDataSource::FrameProc proc(&asker, &TrackAsker::on);
    ASSERT_EQ(src->start(2, proc, nullptr, false), 0);
    // Delivery runs on its own thread so that the test can notice if that thread blocks on the
    // channel lock it already holds.
    auto delivered = std::async(std::launch::async, [&] {
        uint64_t pts = 0;
        for (int t : {'I', 'P', 'P'}) {
            CMediaFrame f = corvalent_test::makePrivateFrame(t, 2, corvalent_test::h264AccessUnit(300, t == 'I'), pts += 40);
            factory.last->deliver(0, f);
        }
    });
    if (delivered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the delivering thread waits for itself";
        // A future from std::async waits for its thread when it is destroyed, so returning from
        // here would hang for good. Ending the process at once is the only way to report the
        // failure.
        std::_Exit(1);
    }
    EXPECT_EQ(asker.failures, 0);
    ASSERT_FALSE(asker.packetCounts.empty());
    EXPECT_GT(asker.packetCounts.front(), 0u) << "the channel's own figures";
    for (size_t i = 1; i < asker.packetCounts.size(); ++i) EXPECT_GE(asker.packetCounts[i], asker.packetCounts[i - 1]);
    // From another thread the lock is taken as usual.
    TrackInfo t;
    EXPECT_EQ(std::async(std::launch::async, [&] { return src->getTrackInfo(t, 0, 2); }).get(), 0);
    EXPECT_EQ(t.packetCount, asker.packetCounts.back());
    // leave() would pass the procedure of u.frames, but the one started here is the asker's, so
    // release and stop are written out with proc.
    src->release();
    src->stop(2, proc, nullptr, &u.state);
}
