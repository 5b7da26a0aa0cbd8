// The playback data source around a scripted host source: controller choice,
// options given at init, frame filters, the converter's settings, the flush at
// the end of the file and the relays.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Media/Data/DataSourceManager.h"
#include "Media/Data/VodDataSource.h"
#include "support/LogCapture.h"
#include "support/VodFakes.h"

using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;
using corvalent_test::ScriptedVodSource;
using corvalent_test::SourceLog;

namespace {

// A converter that holds every frame until asked to flush; records its options.
struct HoldingLog {
    std::vector<std::string> options;
    std::vector<std::string> order;  // "flushed <seq>" and the events seen
};

// First-in, first-out store: putPacket queues a copy of the frame object and getPacket hands
// frames back in arrival order. Nothing here refuses an early getPacket, so frames stay held just
// as long as the caller does not drain them, which is what the end-of-file test relies on.
class HoldingTransformat : public ITransformat {
public:
    explicit HoldingTransformat(HoldingLog* log) : m_log(log) {}
    int setParameter(const TransformatParameterEx&) override { return 0; }
    int putPacket(int, CMediaFrame& frame) override {
        m_held.push_back(frame);
        return 0;
    }
    int getPacket(int, CMediaFrame& out) override {
        // An empty queue answers -1 and leaves `out` untouched, so a caller draining in a loop has
        // an end condition.
        if (m_held.empty()) return -1;
        out = m_held.front();
        m_held.pop_front();
        return 0;
    }
    bool isCacheData(int& mediaIndex) override {
        // The index is 0 whether or not anything is held; the return value is what says that
        // frames remain.
        mediaIndex = 0;
        return !m_held.empty();
    }
    int setOption(const char* name, void* value, int length) override {
        // The value's width comes from `length`: 1 is read as uint8_t, anything else as uint32_t,
        // so other widths would be misread. Thus 1400 passed as four bytes is recorded as
        // "PKTSIZE=1400".
        std::string v = length == 1 ? std::to_string(*static_cast<uint8_t*>(value))
                                    : std::to_string(*static_cast<uint32_t*>(value));
        m_log->options.push_back(std::string(name) + "=" + v);
        return 0;
    }
    // Instances must come from `new`, as in makeHolding, and must not be touched after this call.
    void destroy() override { delete this; }

private:
    // Borrowed, not owned. In the end-of-file test the log is a local of the test body, while the
    // fixture destroys the data source afterwards, so destruction here must not write through this
    // pointer.
    HoldingLog* m_log;
    std::deque<CMediaFrame> m_held;
};

// The creation procedure is a plain function with no context argument, so the log reaches the
// converter through this global. Set it before the setPacketAttr call that creates the converter.
HoldingLog* gHolding = nullptr;
ITransformat* makeHolding(int, int) { return new HoldingTransformat(gHolding); }

// Hands one host source to makeNext. Taking it clears the pointer, so a second call yields null,
// and a pointer that is still set proves the procedure was not called.
ScriptedVodSource* gNext = nullptr;
IVodStreamSource* makeNext(const char*) {
    IVodStreamSource* s = gNext;
    gNext = nullptr;
    return s;
}
// Stands for a creation procedure that runs but yields no stream, as opposed to an empty
// procedure.
IVodStreamSource* makeNone(const char*) { return nullptr; }

CMediaFrame frameOf(int type, int seq) {
    CMediaFrame f(16, 0);
    // The type goes into the first payload byte and the other 15 are zero; setType below also
    // records it on the frame itself.
    unsigned char b[16] = {static_cast<unsigned char>(type)};
    f.putBuffer(b, sizeof(b));
    f.setType(type);
    f.setSequence(seq);
    return f;
}

struct Collected {
    std::vector<int> types;
    // Optional: when null, just the types are recorded. Sharing one vector with EventSeen makes
    // the relative order of frames and events visible.
    std::vector<std::string>* order = nullptr;
    void onFrame(int, CMediaFrame& f) {
        types.push_back(f.getType());
        if (order) order->push_back("frame " + std::to_string(f.getSequence()));
    }
};

struct EventSeen {
    std::vector<std::string>* order = nullptr;
    void onEvent(int event, TransformatParameterEx&) {
        if (order) order->push_back("event " + std::to_string(event));
    }
};

struct VodSourceFixture : ::testing::Test {
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    // Owned by the fixture until initWith hands it over through gNext; from then on it ends with
    // the data source.
    ScriptedVodSource* host = new ScriptedVodSource(log);
    CVodDataSource* ds = nullptr;
    Collected collected;

    ~VodSourceFixture() override {
        // Exactly one of the two branches may free the host. A test that destroys `ds` itself must
        // therefore null it and supply a fresh host, or this would free something twice.
        if (ds) ds->destroy();
        else delete host;
    }
    int initWith(const char* id, SourceParam* sp = nullptr) {
        ds = new CVodDataSource(id);
        gNext = host;
        return ds->init(VodStreamCreateProc(&makeNext), sp);
    }
    // Pass-through channel, description given, playing into `collected`.
    void startPlaying() {
        // Asking for the host's own packet type needs no converter, hence the empty procedure. A
        // failed ASSERT here returns from this helper alone, not from the calling test.
        ASSERT_EQ(ds->setPacketAttr(host->packetType, 0, 0, TransformatCreateProc(), nullptr, nullptr), 0);
        host->emit(0, "v=0\r\n");
        ASSERT_EQ(ds->start(host->packetType, CDataSource::FrameProc(&collected, &Collected::onFrame), nullptr, false),
                  0);
    }
    std::vector<int> deliverAll(const std::vector<int>& types) {
        // Clearing first makes the result cover this batch alone. Sequence numbers also restart at
        // 0 for each batch, and the list is read straight after the loop, so delivery has to be
        // synchronous.
        collected.types.clear();
        int seq = 0;
        for (int t : types) {
            CMediaFrame f = frameOf(t, seq++);
            host->deliver(0, f);
        }
        return collected.types;
    }
};

TEST_F(VodSourceFixture, ControlerChosenByTheHost) {
    struct Case {
        int answer;  // -1: unanswered
        // An unanswered option counts like 0, and any nonzero answer tried, 7 as well as 1,
        // selects the other controller.
        bool zel;
    } cases[] = {{-1, false}, {0, false}, {1, true}, {7, true}};
    for (const Case& c : cases) {
        ScriptedVodSource* h = new ScriptedVodSource();
        // For -1 no entry is made at all, so the host has no answer to give rather than an answer
        // of 0.
        if (c.answer >= 0) h->options[IVodStreamSource::VOD_OPT_ZEL_CONTROLER] = static_cast<uint8_t>(c.answer);
        CVodDataSource* d = new CVodDataSource("vod/choice");
        gNext = h;
        ASSERT_EQ(d->init(VodStreamCreateProc(&makeNext), nullptr), 0);
        EXPECT_EQ(dynamic_cast<CVodSrcZelControler*>(d->controler()) != nullptr, c.zel) << c.answer;
        EXPECT_EQ(dynamic_cast<CVodSrcBasecControler*>(d->controler()) != nullptr, !c.zel) << c.answer;
        d->destroy();
    }
}

TEST_F(VodSourceFixture, InitGivesTheSourceParametersInOrder) {
    SourceParam sp;
    sp.checkFlag = 0;
    sp.utcSupport = 1;
    sp.supRawTrans = 1;
    sp.reverse = 1;
    sp.sourceText = "extra";
    sp.reverseMode = 0;
    ASSERT_EQ(initWith("vod/params", &sp), 0);
    // Options must reach the host before its init. Six fields are set above but five options are
    // expected: two fields are 0 and just one zero is passed on.
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"setOption 1 0", "setOption 6 1", "setOption 8 1",
                                                         "setOption 9 1", "setOption 10 extra", "init"}));
    // Defaults give nothing.
    ScriptedVodSource* h = new ScriptedVodSource();
    CVodDataSource* d = new CVodDataSource("vod/defaults");
    gNext = h;
    ASSERT_EQ(d->init(VodStreamCreateProc(&makeNext), nullptr), 0);
    EXPECT_EQ(h->calls(), std::vector<std::string>{"init"});
    d->destroy();
}

TEST_F(VodSourceFixture, InitFailures) {
    LogCapture logs;
    CVodDataSource* d = new CVodDataSource("vod/fail");
    // The same object goes through two failed inits, first with an empty procedure and then with
    // one returning null. Neither leaves a controller behind, which the calls below depend on.
    EXPECT_EQ(d->init(VodStreamCreateProc(), nullptr), -1);
    EXPECT_EQ(logs.countContaining("stream create proc empty."), 1u);
    EXPECT_EQ(d->init(VodStreamCreateProc(&makeNone), nullptr), -1);
    EXPECT_EQ(logs.countContaining("create stream failed, stream id:vod/fail"), 1u);
    // No controller: every control fails alike.
    int64_t b = 0, e = 0;
    uint64_t s = 0, t = 0;
    EXPECT_EQ(d->pause(), -1);
    EXPECT_EQ(d->setPlayRange(b, e, 1.0f, false), -1);
    EXPECT_EQ(d->getPlayRange(s, t, true), -1);
    EXPECT_EQ(d->start(1, CDataSource::FrameProc(), nullptr, false), -1);
    EXPECT_EQ(d->streamControl(Json::Value(1)), -1);
    // One message for each of the five calls above; the lower bound tolerates further ones.
    EXPECT_GE(logs.countContaining("m_controler invalid"), 5u);
    StreamSourceInfo info;
    // Unlike the controls, this query succeeds without a host and still reports the data source
    // itself.
    EXPECT_EQ(d->getDataSourceInfo(1, info), 0);
    EXPECT_EQ(info.source, d);
    TrackInfo track;
    EXPECT_EQ(d->getTrackInfo(track, 0, 1), -1);
    EXPECT_EQ(d->setTransformtParameter(TransformatParameterEx()), -1);
    EXPECT_EQ(d->enableMedia(0), -1);
    d->destroy();

    // Here a host is created but its own init fails. The data source still keeps it, so the
    // fixture frees it through `ds`.
    host->initResult = -1;
    EXPECT_EQ(initWith("vod/init-fails"), -1);
    // A second init keeps the first host source (and does not ask for another).
    ScriptedVodSource* other = new ScriptedVodSource();
    gNext = other;
    EXPECT_EQ(ds->init(VodStreamCreateProc(&makeNext), nullptr), -1);
    EXPECT_EQ(gNext, other) << "the creation procedure was not called";
    // makeNext never took it, so the test still owns it; gNext is cleared so that no later call
    // can pick up the freed object.
    delete other;
    gNext = nullptr;
    // Still one message after two inits: the repeated call fails without trying the host's init
    // again.
    EXPECT_EQ(logs.countContaining("init stream failed. stream id:vod/init-fails"), 1u);
}

// With 'P', 'B', 'A' and 2 as input, all four are dropped when the host does not filter. When it
// answers 1, the data source passes everything on, leaving the filtering to the host.
TEST_F(VodSourceFixture, IFrameOnlyPlayDropsNonKeyFramesUnlessTheSourceDoes) {
    const std::vector<int> mixed = {'I', 'P', 'B', 'A', 'J', 1, 2, 4};
    struct Case {
        int sourceFilters;  // -1 unanswered
        std::vector<int> passed;
    } cases[] = {
        {-1, {'I', 'J', 1, 4}},
        {0, {'I', 'J', 1, 4}},
        {1, mixed},
    };
    for (const Case& c : cases) {
        ScriptedVodSource* h = new ScriptedVodSource();
        if (c.sourceFilters >= 0) h->options[IVodStreamSource::VOD_OPT_SOURCE_FILTERS] = uint8_t(c.sourceFilters);
        // After the swap `h` is the previous host, which no data source has taken yet, so it can
        // be deleted directly.
        std::swap(h, host);
        delete h;  // the fixture's unused default host
        ASSERT_EQ(initWith("vod/iframe"), 0);
        startPlaying();
        EXPECT_EQ(deliverAll(mixed), mixed) << "not yet I-frame only";
        int64_t b = 0, e = 0;
        // The int64_t arguments pick the overload whose last flag turns on I-frame-only play.
        ASSERT_EQ(ds->setPlayRange(b, e, 1.0f, true), 0);
        EXPECT_EQ(ds->iFrameOnly(), 1);
        EXPECT_EQ(deliverAll(mixed), c.passed) << c.sourceFilters;
        ds->destroy();
        ds = nullptr;
        // Restores the fixture's invariant for the next pass and, after the last one, for the
        // destructor: no data source, one unowned host.
        host = new ScriptedVodSource(log);
    }
}

// The filter is a set of bits: 1 drops 'P', 'B' and 2, while 2 drops 'A'. So 3 leaves just 'I' and
// 'J'. Going from 1 to 2 brings 'P' back, which shows that each request replaces the previous
// filter.
TEST_F(VodSourceFixture, FrameFilterOfAbsoluteRequests) {
    ASSERT_EQ(initWith("vod/filter"), 0);
    startPlaying();
    const std::vector<int> mixed = {'I', 'P', 'B', 2, 'A', 'J'};
    struct Case {
        unsigned filter;
        std::vector<int> passed;
    } cases[] = {
        {0, mixed},
        {1, {'I', 'A', 'J'}},
        {2, {'I', 'P', 'B', 2, 'J'}},
        {3, {'I', 'J'}},
    };
    for (const Case& c : cases) {
        uint64_t s = 1000, e = 2000;
        ASSERT_EQ(ds->setPlayRange(s, e, 1.0f, c.filter), 0);
        EXPECT_EQ(ds->getRangeType(), 5);
        EXPECT_EQ(deliverAll(mixed), c.passed) << c.filter;
    }
}

TEST_F(VodSourceFixture, RangeTypeFollowsByteIndexAndAbsoluteOnly) {
    ASSERT_EQ(initWith("vod/rangetype"), 0);
    host->emit(0, "v=0\r\n");
    EXPECT_EQ(ds->getRangeType(), 0);
    int64_t b = 0, e = 0;
    // The argument types choose the overload throughout this test. The int64_t form sets 2; the
    // next two forms must leave that 2 standing, and the int form then changes it to 4.
    ds->setPlayRange(b, e, 1.0f, false);
    EXPECT_EQ(ds->getRangeType(), 2);
    ds->setPlayRange(~0ULL, ~0ULL, 1.0f, 1.0f, false, true, nullptr);
    EXPECT_EQ(ds->getRangeType(), 2);
    RangeClockTime c0{}, c1{};
    ds->setPlayRange(c0, c1, 1.0f, 1.0f, false);
    EXPECT_EQ(ds->getRangeType(), 2);
    int i0 = 1, i1 = 2;
    ds->setPlayRange(i0, i1, 1.0f);
    EXPECT_EQ(ds->getRangeType(), 4);
}

TEST_F(VodSourceFixture, ConverterSettingsAndOnvifPlayback) {
    struct Case {
        const char* id;
        uint8_t utc;
        // utcSupport is expected just when the playback address and the flag come together: the
        // live address with the flag set adds nothing.
        std::vector<std::string> tail;  // after the common options
    } cases[] = {
        {"rtsp://h/cam/playback?token=abc", 1, {"onvifPlayBack=1", "utcSupport=1"}},
        {"rtsp://h/cam/playback?token=abc", 0, {"onvifPlayBack=1"}},
        {"rtsp://h/cam/live?token=abc", 1, {}},
    };
    for (const Case& c : cases) {
        HoldingLog hl;
        // Set again on each pass, because the log it points to dies with the pass.
        gHolding = &hl;
        ScriptedVodSource* h = new ScriptedVodSource();
        h->packetType = 50;  // not a built-in kind: the session's own converter
        CVodDataSource* d = new CVodDataSource(c.id);
        SourceParam sp;
        sp.utcSupport = c.utc;
        gNext = h;
        ASSERT_EQ(d->init(VodStreamCreateProc(&makeNext), &sp), 0);
        PacketAttr attr;
        attr.packetSize = 1400;
        attr.timeZone = 8;
        attr.rtpExtraNtp = 1;
        // 51 differs from the host's 50, so the supplied procedure is used to build a converter,
        // and its options are set during this call.
        ASSERT_EQ(d->setPacketAttr(51, 0, 4, TransformatCreateProc(&makeHolding), &attr, nullptr), 0);
        std::vector<std::string> want = {"PKTSIZE=1400",  "timeZome=8",        "rtpExtraNtp=1",
                                         "KeyFrameExtra=0", "rtpExtraOperId=0", "StaticFrameUtc=0"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(hl.options, want) << c.id << " " << int(c.utc);
        // A second call keeps the channel and converter.
        CTransformatChannel* ch = d->channel();
        ASSERT_EQ(d->setPacketAttr(51, 1, 6, TransformatCreateProc(&makeHolding), &attr, nullptr), 0);
        EXPECT_EQ(d->channel(), ch);
        // An unchanged count shows that the repeated call, despite its different arguments, set no
        // option again.
        EXPECT_EQ(hl.options.size(), want.size());
        d->destroy();
    }
    // Equal kinds: a channel without converter.
    ASSERT_EQ(initWith("vod/same"), 0);
    ASSERT_EQ(ds->setPacketAttr(host->packetType, 0, 0, TransformatCreateProc(), nullptr, nullptr), 0);
    ASSERT_NE(ds->channel(), nullptr);
    EXPECT_EQ(ds->channel()->transformat(), nullptr);
}

TEST_F(VodSourceFixture, EndOfFileFlushesHeldFramesBeforeTheEventAndTheControler) {
    HoldingLog hl;
    gHolding = &hl;
    host->packetType = 50;
    ASSERT_EQ(initWith("vod/flush"), 0);
    std::vector<std::string> order;
    collected.order = &order;
    EventSeen seen{&order};
    ASSERT_EQ(ds->registerEventProc(CDataSource::EventProc(&seen, &EventSeen::onEvent)), 0);
    ASSERT_EQ(ds->setPacketAttr(51, 0, 0, TransformatCreateProc(&makeHolding), nullptr, nullptr), 0);
    host->emit(0, "v=0\r\n");
    ASSERT_EQ(ds->start(51, CDataSource::FrameProc(&collected, &Collected::onFrame), nullptr, false), 0);
    // Drops whatever the description and the start recorded, so the comparison below begins with
    // the delivered frames.
    order.clear();
    for (int i = 0; i < 3; ++i) {
        CMediaFrame f = frameOf('I', i);
        host->deliver(0, f);
    }
    EXPECT_TRUE(order.empty()) << "the converter holds them";
    // Event 3 is the end of the file. The held frames must come out before the event is passed on;
    // otherwise a listener that stops on the event would lose the tail of the recording.
    host->emit(3);
    EXPECT_EQ(order, (std::vector<std::string>{"frame 0", "frame 1", "frame 2", "event 3"}));
    auto* basec = dynamic_cast<CVodSrcBasecControler*>(ds->controler());
    ASSERT_NE(basec, nullptr);
    EXPECT_EQ(basec->playState(), vodplay::kStateFileComplete);
    // Play again after the end.
    host->clearCalls();
    ASSERT_EQ(ds->start(51, CDataSource::FrameProc(&collected, &Collected::onFrame), nullptr, false), 0);
    // Starting from the completed state must ask the host for a new play and nothing else.
    EXPECT_EQ(host->calls(), std::vector<std::string>{"newPlay"});
}

TEST_F(VodSourceFixture, StopDetachesAndRelaysReachTheHost) {
    host->ssrcList = {0x11, 0x22};
    host->errText = "file:a.mp4 ";
    ASSERT_EQ(initWith("vod/relay"), 0);
    startPlaying();
    TrackInfo ti;
    EXPECT_EQ(ds->getTrackInfo(ti, 1, 1), 0);
    // Index 1 picks the second entry of ssrcList, so a relay that ignored the index would return
    // 0x11.
    EXPECT_EQ(ti.ssrc, 0x22u);
    StreamSourceInfo info;
    EXPECT_EQ(ds->getDataSourceInfo(1, info), 0);
    EXPECT_EQ(info.source, ds);
    // rfind with position 0 is a prefix test: the host's text must come first, and what follows
    // "playtime:" is left open.
    EXPECT_EQ(info.text.rfind("file:a.mp4 playtime:", 0), 0u) << info.text;
    EXPECT_EQ(ds->enableMedia(1), 0);
    // 7 is neither success nor the usual -1, so seeing it shows that the host's own result is
    // returned unchanged.
    EXPECT_EQ(ds->streamControl(Json::Value(2)), 7);
    EXPECT_EQ(deliverAll({'I'}), std::vector<int>{'I'});
    // Built from the same object and method as in startPlaying, so that stop can match it to the
    // attached consumer.
    CDataSource::FrameProc fp(&collected, &Collected::onFrame);
    EXPECT_EQ(ds->stop(1, fp, nullptr, nullptr), 0);
    EXPECT_EQ(host->calls().back(), "stop");
    EXPECT_FALSE(host->started());
    // A second stop finds nothing attached.
    LogCapture logs;
    EXPECT_EQ(ds->stop(1, fp, nullptr, nullptr), -1);
    EXPECT_EQ(logs.countContaining("CVodDataSource stoped when don't started"), 1u);
}

TEST(VodSourceManager, NewSourcePerRequestEndsWithDestroy) {
    auto log = std::make_shared<SourceLog>();
    CDataSourceManager* m = CDataSourceManager::instance();
    // Both requests use one id, yet each must yield its own object; sources are not shared by id.
    CDataSource* a = m->createDataSource(1, "vod/shared-id");
    CDataSource* b = m->createDataSource(1, "vod/shared-id");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    gNext = new ScriptedVodSource(log);
    ASSERT_EQ(a->init(VodStreamCreateProc(&makeNext), nullptr), 0);
    EXPECT_EQ(m->destroyDataSource(1, a, 1), 0);
    // The count is read from the shared log because the host itself is gone by now. It shows that
    // destroying the data source also ends its host.
    EXPECT_EQ(log->count("destroy"), 1);
    // `b` was never given a host, and destroying it must succeed all the same.
    EXPECT_EQ(m->destroyDataSource(1, b, 2), 0);
}

}  // namespace
