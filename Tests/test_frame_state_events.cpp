// Send events of the frame-state component: loss (9), frame sent (15), loss
// report (20), delay report (22), and the bit-rate windows behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Util/FrameState.h"
#include "Corvalent/Util/PrintLog.h"
#include "support/FakeClock.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeClock;

namespace {

// What each event carried, copied during the call (the data lives for the call only).
struct Recorded {
    int event, type, index, length;
    std::vector<uint8_t> data;
    std::string text;  // the start text of events 20 and 22
};

struct RecordingObserver : IMediaEventObserver {
    std::mutex mutex;
    std::vector<Recorded> events;
    int onOtherEvent(int event, const EventParameter* p) override {
        Recorded r{event, p->type, p->mediaIndex, p->length, {}, {}};
        const uint8_t* d = static_cast<const uint8_t*>(p->data);
        r.data.assign(d, d + p->length);
        if (event == 20) r.text = static_cast<const FrameLostReport*>(p->data)->startText;
        if (event == 22) r.text = static_cast<const FrameDelayReport*>(p->data)->startText;
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(std::move(r));
        return 0;
    }
    std::vector<Recorded> take(int event) {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<Recorded> out;
        for (auto& e : events)
            if (e.event == event) out.push_back(e);
        return out;
    }
};

template <class T>
T as(const Recorded& r) {
    T t;
    EXPECT_EQ(r.data.size(), sizeof(T));
    std::memcpy(&t, r.data.data(), sizeof(T));
    return t;
}

struct Fixture : ::testing::Test {
    FakeClock clock;
    RecordingObserver observer;
    CFrameState* fs = nullptr;
    void make(uint32_t mask, bool withObserver = true) {
        fs = CFrameState::create(withObserver ? &observer : nullptr);
        IFrameState::FrameStateConfig c;
        c.eventmask = mask;
        ASSERT_TRUE(fs->setConfig(c));
    }
    void TearDown() override {
        if (fs) fs->destroy();
    }
    // One frame returned from the sender with its record time.
    void sent(int channel, int seq, int type, uint64_t time, int bytes = 1000, uint64_t pts = 0) {
        CFrameInfo info;
        info.record().channel = static_cast<uint32_t>(channel);
        info.record().sequence = seq;
        info.record().frameType = type;
        info.record().time = time;
        info.record().pts[0] = pts;
        fs->onSendProc(&info, sizeof(CFrameInfo::Record), bytes);
    }
};

using FrameStateEvents = Fixture;

TEST_F(FrameStateEvents, LossEventAndReportRecords) {
    make(1u | 2u | 4u);
    // 10, 11, 14 on track 1: one loss, last 11, new 14, 2 frames missing.
    sent(2, 10, 'P', 1000);
    sent(2, 11, 'P', 1040);
    sent(2, 14, 'P', 1080);
    auto lost = observer.take(9);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].type, 5);
    EXPECT_EQ(lost[0].index, 1);
    EXPECT_EQ(lost[0].length, 28);
    FrameLostInfo li = as<FrameLostInfo>(lost[0]);
    EXPECT_EQ(li.track, 1u);
    EXPECT_EQ(li.lastSequence, 11u);
    EXPECT_EQ(li.newSequence, 14u);
    for (uint8_t b : li.reserved) EXPECT_EQ(b, 0);

    auto sentEvents = observer.take(15);
    ASSERT_EQ(sentEvents.size(), 3u);
    EXPECT_EQ(sentEvents[2].type, 4);
    EXPECT_EQ(sentEvents[2].length, 48);
    EXPECT_EQ(as<FrameSendInfo>(sentEvents[2]).bytesSent, 1000u);

    // The period began at record time 1080; 61080 is not past it, 61081 is.
    sent(2, 15, 'P', 61080);
    EXPECT_TRUE(observer.take(20).empty());
    sent(2, 16, 'P', 61081);
    auto reports = observer.take(20);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, 6);
    EXPECT_EQ(reports[0].index, 1);
    EXPECT_EQ(reports[0].length, 48);
    FrameLostReport lr = as<FrameLostReport>(reports[0]);
    EXPECT_EQ(lr.track, 1u);
    EXPECT_EQ(lr.period, 60000u);
    EXPECT_EQ(lr.lostFrames, 2u);
    EXPECT_EQ(lr.lossEvents, 1u);
    EXPECT_EQ(lr.inputRate, 0u);
    EXPECT_EQ(lr.outputRate, 0u);
    EXPECT_EQ(reports[0].text.size(), 19u);  // yyyy-MM-ddTHH:mm:ss
    EXPECT_EQ(reports[0].text[10], 'T');
    // Closed: nothing more without a new loss.
    sent(2, 17, 'P', 200000);
    EXPECT_EQ(observer.take(20).size(), 1u);
}

// Sequences over the 32-bit wrap, repeats and restarts: lost frames and events.
TEST_F(FrameStateEvents, LossAcrossWrapAndRepeats) {
    struct Row {
        const char* name;
        std::vector<int> seqs;
        uint32_t lostFrames, lossEvents;
    };
    const std::vector<Row> table = {
        {"wrap over the skipped 0", {-3, -2, -1, 1}, 1, 1},  // 0xFFFFFFFF -> 1 misses 0
        {"wrap with gap", {-2, 2}, 3, 1},
        {"repeat", {5, 6, 6, 7}, 0, 1},
        {"wrap across 0x7FFFFFFF", {0x7FFFFFFE, 0x7FFFFFFF, static_cast<int>(0x80000000u), static_cast<int>(0x80000003u)}, 2, 1},
        {"step back (restart)", {100, 101, 3, 4}, 0, 1},
        {"gap then repeat", {1, 4, 4}, 2, 2},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        uint64_t t = 1000;
        RecordingObserver obs;
        CFrameState* f = CFrameState::create(&obs);
        IFrameState::FrameStateConfig c;
        c.eventmask = 4u;
        f->setConfig(c);
        for (int s : row.seqs) {
            CFrameInfo info;
            info.record().sequence = s;
            info.record().frameType = 'I';
            info.record().time = (t += 40);
            f->onSendProc(&info, 72, 100);
        }
        CFrameInfo closing;
        closing.record().sequence = row.seqs.back() + 1;
        closing.record().frameType = 'I';
        closing.record().time = t + 70000;
        f->onSendProc(&closing, 72, 100);
        auto r = obs.take(20);
        ASSERT_EQ(r.size(), 1u);
        FrameLostReport lr = as<FrameLostReport>(r[0]);
        EXPECT_EQ(lr.lostFrames, row.lostFrames);
        EXPECT_EQ(lr.lossEvents, row.lossEvents);
        f->destroy();
    }
}

TEST_F(FrameStateEvents, FirstFrameAfterSetConfigIsNoLossAndOddChannelsAreRefused) {
    make(1u);
    sent(0, 7, 'P', 1000);
    IFrameState::FrameStateConfig c;
    c.eventmask = 1u;
    fs->setConfig(c);
    sent(0, 50, 'P', 1040);
    EXPECT_TRUE(observer.take(9).empty());
    // Channel 1 (odd) and -2 belong to no track: not counted on track 0.
    sent(1, 90, 'P', 1080);
    sent(-2, 90, 'P', 1080);
    sent(0, 51, 'P', 1120);
    EXPECT_TRUE(observer.take(9).empty());
    EXPECT_FALSE(fs->onInputFrame(1, 'P', 1000, 0, 10));
    EXPECT_FALSE(fs->onInputFrame(-2, 'P', 1000, 0, 10));
    EXPECT_FALSE(fs->onInputFrame(16, 'P', 1000, 0, 10));
    EXPECT_FALSE(fs->onInputFrame(0, 'X', 1000, 0, 10));
}

// Rate windows: close after 2000 ms, or after 1000 ms on a key frame. The
// pair is seen through the widest-gap fields of a delay report.
TEST_F(FrameStateEvents, RateWindowTable) {
    struct Row {
        const char* name;
        int closeType;
        uint64_t closeAt;           // ms after the window start
        uint32_t inBytes, sentBytes;
        bool closes;
        uint32_t inRate, outRate;  // bit/s of the widest gap in the period
    };
    const std::vector<Row> table = {
        {"P at 1500 does not close", 'P', 1500, 250000, 1000, false, 33332, 133},  // closes only at +60001
        {"I at 1500 closes", 'I', 1500, 150000, 15000, true, 800000, 80000},
        {"P at 2000 does not close", 'P', 2000, 1000, 10, false, 133, 1},
        {"P at 2001 closes", 'P', 2001, 250000, 0, true, 999500, 0},
        {"audio at 1001 does not close", 'A', 1001, 1000, 0, false, 133, 0},
        {"rates in 64 bits", 'P', 2500, 2000000000u, 1000000000u, true, 4294967295u, 3200000000u},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        observer.events.clear();
        make(8u);
        // A sent frame gives the track a last sent stamp, then a lagging input
        // frame opens a delay period at t0 = 10000.
        sent(0, 1, 'P', 9000, static_cast<int>(row.sentBytes), 1000);
        const uint64_t t0 = 10000;
        fs->onInputFrame(0, 'P', t0, 1000 + 5000, static_cast<int>(row.inBytes));  // lag 5000 > 1000
        fs->onInputFrame(0, row.closeType, t0 + row.closeAt, 1000, 0);
        // Report at the first input frame more than 60000 ms after the period start.
        fs->onInputFrame(0, 'P', t0 + 60001, 1000, 0);
        auto r = observer.take(22);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, 7);
        EXPECT_EQ(r[0].length, 56);
        FrameDelayReport d = as<FrameDelayReport>(r[0]);
        EXPECT_EQ(d.maxLag, 5000u);
        EXPECT_EQ(d.threshold, 1000u);
        EXPECT_EQ(d.period, 60000u);
        // A window that closed early is followed by an empty one at +60001,
        // whose (0, 0) gap is narrower and does not replace it.
        EXPECT_EQ(d.inputRate, row.inRate);
        EXPECT_EQ(d.outputRate, row.outRate);
        fs->destroy();
        fs = nullptr;
    }
}

TEST_F(FrameStateEvents, DelayThresholdsByKind) {
    struct Row {
        int type;
        uint32_t lag;
        bool opens;
        uint32_t threshold;
    };
    const std::vector<Row> table = {
        {'A', 300, true, 200}, {'P', 300, false, 1000}, {'A', 200, false, 200}, {'I', 1001, true, 1000},
        {'A', 0, false, 200},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.type);
        observer.events.clear();
        make(8u);
        sent(2, 1, row.type, 100, 10, 50000);
        fs->onInputFrame(2, row.type, 1000, 50000 + row.lag, 10);
        // Input behind the last sent stamp is no lag (no ~2^32 lag).
        fs->onInputFrame(2, row.type, 1001, 49000, 10);
        fs->onInputFrame(2, row.type, 1000 + 60001, 50000, 10);
        auto r = observer.take(22);
        ASSERT_EQ(r.size(), row.opens ? 1u : 0u);
        if (row.opens) {
            FrameDelayReport d = as<FrameDelayReport>(r[0]);
            EXPECT_EQ(d.track, 1u);
            EXPECT_EQ(r[0].index, 1);
            EXPECT_EQ(d.maxLag, row.lag);
            EXPECT_EQ(d.threshold, row.threshold);
            EXPECT_EQ(r[0].text.size(), 19u);
        }
        fs->destroy();
        fs = nullptr;
    }
}

TEST_F(FrameStateEvents, NoObserverNoEventsAndNullPacket) {
    make(1u | 2u | 4u | 8u, false);
    sent(0, 1, 'P', 100);
    sent(0, 5, 'P', 140);
    sent(0, 6, 'P', 70000);
    fs->onSendProc(nullptr, 0, 0);
    EXPECT_TRUE(observer.events.empty());
}

struct TraceLines {
    std::vector<std::string> lines;
    int onLine(const char* l) {
        lines.push_back(l);
        return 0;
    }
};

// The loss trace passes only the host's trace-point filter.
TEST_F(FrameStateEvents, LossTraceFollowsTracePointFilter) {
    make(0u);
    fs->setId("cam-7");
    TraceLines t;
    CPrintLog::instance()->attachLogproc(CPrintLog::LineProc(&t, &TraceLines::onLine));
    clock.setRealtimeMicros(int64_t(5000) * 1000);
    sent(0, 1, 'I', 4000);
    sent(0, 3, 'I', 4900);  // no filter: nothing
    std::memset(&gStreamDebugPoint, 0, sizeof(gStreamDebugPoint));
    std::strcpy(gStreamDebugPoint.file, "Framestate");
    sent(0, 9, 'P', 4750);
    std::memset(&gStreamDebugPoint, 0, sizeof(gStreamDebugPoint));
    CPrintLog::instance()->detachLogproc(CPrintLog::LineProc(&t, &TraceLines::onLine));
    size_t found = 0;
    for (const auto& l : t.lines) {
        if (l.find("The Event:Lost Packet Happened!") == std::string::npos) continue;
        ++found;
        EXPECT_NE(l.find("last[3] -> new[9], trackid=0, frametype=P.delay=250(ms), id:cam-7"), std::string::npos) << l;
    }
    EXPECT_EQ(found, 1u);
}

// Send and input threads meet on the per-track arrays (run under TSan).
TEST_F(FrameStateEvents, ConcurrentSendAndInput) {
    make(1u | 2u | 4u | 8u);
    int on = 1;
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, &on);  // the send step runs the delay statistics too
    std::thread sender([&] {
        for (int i = 1; i < 4000; ++i) sent(2 * (i % 2), i * (i % 7 ? 1 : 2), 'P', 1000 + i * 40, 500, 1000 + i * 40);
    });
    std::thread input([&] {
        for (int i = 1; i < 4000; ++i) fs->onInputFrame(2 * (i % 2), i % 25 ? 'P' : 'I', 1000 + i * 40, 3000 + i * 40, 600);
    });
    std::thread config([&] {
        for (int i = 0; i < 200; ++i) fs->setId(i % 2 ? "a" : "bb");
    });
    std::thread partial([&] {
        CFrameInfo info;
        info.record().frameType = 'I';
        for (int i = 1; i < 2000; ++i) {
            info.record().sequence = i;
            fs->onSendPartProc(&info, 100, 1000);
        }
    });
    sender.join();
    input.join();
    config.join();
    partial.join();
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, nullptr);
    EXPECT_FALSE(observer.take(9).empty());
}

} // namespace
