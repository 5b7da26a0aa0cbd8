// Stream parser factory, live-object registry, console commands and the
// frame statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/StreamParser/FrameStatis.h"
#include "Media/StreamParser/FrameRateEstimator.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Media/StreamParser/StreamDecRtpJT.h"
#include "Media/StreamParser/StreamDecTs.h"
#include "Media/StreamParser/StreamEncoder.h"
#include "Media/StreamParser/StreamParser.h"
#include "Quorvane/Console.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeClock;
using corvalent_test::LogCapture;

namespace {

// Collects console output for the life of the object.
struct ConsoleCapture {
    // The console writes here through a raw pointer, so this object has to stay in place while it
    // captures. Captures don't nest: the destructor sets the target to null and doesn't restore an
    // earlier one, so a capture opened inside another ends the outer one too.
    std::string text;
    ConsoleCapture() { Norvi::Quorvane::R3SetCapture(&text); }
    ~ConsoleCapture() { Norvi::Quorvane::R3SetCapture(nullptr); }
};

// Formats with %p, as ProbeParser::PrintInfo does, so the expected text follows the platform's own
// pointer style instead of a fixed one.
std::string hexPtr(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

} // namespace

// Names exist for 1 to 10. The rows for 0, 11, -1 and the largest int check that values on either
// side fall back to "Unknown" rather than index past a table.
TEST(StreamTypeName, EveryValue) {
    const struct {
        int type;
        const char* name;
    } cases[] = {{0, "Unknown"},      {1, "RTP"},           {2, "TS"},          {3, "PS"},
                 {4, "Private"},      {5, "Raw Frame"},     {6, "Private Frame"}, {7, "Frame Auto"},
                 {8, "Ts Over Rtp"},  {9, "Ps Over Rtp"},   {10, "RTPJT"},      {11, "Unknown"},
                 {-1, "Unknown"},     {0x7FFFFFFF, "Unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(streamTypeName(c.type), c.name) << c.type;
}

// Every (source, destination) pair over a range wider than the valid kinds:
// the encoder pairs and the RTP, TS and JT/T 1078 decoder pairs yield a
// parser; the other decoder pairs are refused by the decoder factory with its own line.
TEST(StreamParserFactory, PairsTable) {
    const std::vector<int> encDst = {1, 2, 3, 8, 9, 10};
    // 14 values each way make 196 pairs, of which 15 must yield a parser: six from source 7 and
    // three each from sources 1, 2 and 10. The rest must give null.
    for (int src = -1; src <= 12; ++src) {
        for (int dst = -1; dst <= 12; ++dst) {
            // Owned per iteration, so the parser is gone before the next pair is tried and nothing
            // is left in the live registry for later tests.
            std::unique_ptr<CStreamParser> p(CStreamParser::New(src, dst));
            const bool enc = src == 7 && std::count(encDst.begin(), encDst.end(), dst) == 1;
            const bool rtpDec = src == 1 && (dst == 1 || dst == 5 || dst == 6);
            const bool ts = src == 2 && (dst == 1 || dst == 5 || dst == 6);
            const bool jt = src == 10 && (dst == 1 || dst == 5 || dst == 6);
            EXPECT_EQ(p != nullptr, enc || rtpDec || ts || jt) << src << " -> " << dst;
            // The decoder branches leave with continue because the last branch below treats what
            // remains as an encoder and expects source 7.
            if (p && jt) {
                EXPECT_NE(dynamic_cast<CStreamDecRtpJT*>(p.get()), nullptr);
                EXPECT_EQ(p->dstType(), static_cast<uint32_t>(dst));
                continue;
            }
            if (p && rtpDec) {
                EXPECT_EQ(p->srcType(), 1u);
                EXPECT_EQ(p->dstType(), static_cast<uint32_t>(dst));
                continue;
            }
            if (p && ts) {
                EXPECT_EQ(p->dstType(), static_cast<uint32_t>(dst));
                EXPECT_NE(dynamic_cast<CStreamDecTs*>(p.get()), nullptr);
            } else if (p) {
                EXPECT_EQ(p->srcType(), 7u);
                EXPECT_EQ(p->dstType(), static_cast<uint32_t>(dst));
                EXPECT_NE(dynamic_cast<CStreamEnc*>(p.get()), nullptr);
            }
        }
    }
}

TEST(StreamParserFactory, RefusalMessages) {
    const struct {
        int src, dst;
        bool viaEnc;  // call CStreamEnc::New directly
        bool viaDec;  // call CStreamDec::New directly
        const char* text;  // "" = no message at all
    } cases[] = {
        {7, 5, false, false, "CStreamEnc::Create dst_type[Raw Frame] unsupported!\n"},
        {7, 6, false, false, "CStreamEnc::Create dst_type[Private Frame] unsupported!\n"},
        {7, 11, false, false, "CStreamEnc::Create dst_type[Unknown] unsupported!\n"},
        {2, 1, true, false, "CStreamEnc::Create src_type[TS] unsupported!\n"},
        {3, 1, false, true, "CStreamDec::Create src_type[PS] unsupported!\n"},
        {1, 2, false, false, "CStreamDec::Create dst_type[TS] unsupported!\n"},
        {10, 7, false, false, "CStreamDec::Create dst_type[Frame Auto] unsupported!\n"},
        // Sources no factory takes: refused without a word.
        {8, 1, false, false, ""},
        {0, 6, false, false, ""},
        {4, 6, false, false, ""},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the counts separate; the exact totals below would fail
        // if lines from an earlier row were still counted.
        LogCapture logs;
        CStreamParser* p = c.viaEnc ? CStreamEnc::New(c.src, c.dst)
                           : c.viaDec ? CStreamDec::New(c.src, c.dst)
                                      : CStreamParser::New(c.src, c.dst);
        EXPECT_EQ(p, nullptr) << c.src << " -> " << c.dst;
        // Does nothing for the expected null, and frees the parser if a factory wrongly made one.
        delete p;
        // An empty expected text selects the silent case. It can't go through countContaining,
        // since an empty string is contained in any line.
        if (*c.text) {
            EXPECT_EQ(logs.countContaining(c.text), 1u) << c.text;
            // Together with the check above, this shows that the refusal is logged once and that
            // no second factory adds a line of its own.
            EXPECT_EQ(logs.count(), 1u) << c.text;
        } else {
            EXPECT_EQ(logs.count(), 0u) << c.src << " -> " << c.dst;
        }
    }
    LogCapture logs;
    std::unique_ptr<CStreamParser> ok(CStreamParser::New(7, 9));
    ASSERT_NE(ok, nullptr);
    // Success is logged too, with both type names. The total isn't checked here, so other lines
    // may go with it.
    EXPECT_EQ(logs.countContaining("CStreamEnc::Create [Frame Auto] -> [Ps Over Rtp]\n"), 1u);
}

TEST(StreamParserFactory, SharedHoldsTheOnlyReference) {
    // Counts are compared with this baseline, so the test doesn't need an empty registry to start
    // from.
    const size_t before = CStreamParser::liveCount();
    {
        auto sp = CStreamParser::createShared(7, 1);
        ASSERT_TRUE(sp);
        // A count of 1 shows that the handle took over the reference from creation; adding its own
        // would give 2, and the parser would outlive its last handle.
        EXPECT_EQ(sp.useCount(), 1);
        EXPECT_EQ(CStreamParser::liveCount(), before + 1);
        auto second = sp;
        EXPECT_EQ(sp.useCount(), 2);
        // Drops the count from 2 to 1. The parser goes away when second leaves the scope, which
        // the count after the block confirms.
        sp.reset();
        EXPECT_EQ(CStreamParser::liveCount(), before + 1) << "the other holder keeps it";
    }
    EXPECT_EQ(CStreamParser::liveCount(), before);
    // Source 1 takes destinations 1, 5 and 6, so 3 is refused and the handle comes back empty
    // instead of wrapping a failed object.
    auto none = CStreamParser::createShared(1, 3);
    EXPECT_FALSE(none);
    EXPECT_TRUE(none.isNull());
}

// Destroying parsers in any order leaves the remaining ones in creation order.
TEST(StreamParserRegistry, RemovalKeepsCreationOrder) {
    // Each list holds indexes into made, in the order of deletion. Full lists empty the registry
    // from the front, the back and the middle; short ones leave survivors, as {1, 3} leaves 0, 2
    // and 4.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {1, 3}, {4}, {0, 4, 2}};
    for (const auto& order : orders) {
        std::vector<CStreamParser*> made;
        const int dsts[] = {1, 2, 3, 8, 10};
        for (int d : dsts) made.push_back(CStreamParser::New(7, d));
        for (int idx : order) {
            delete made[static_cast<size_t>(idx)];
            // The null marks the slot as gone: the survivor list skips it, and the clean-up loop
            // can delete all slots without freeing one twice.
            made[static_cast<size_t>(idx)] = nullptr;
        }
        std::vector<CStreamParser*> expect;
        for (CStreamParser* p : made)
            if (p) expect.push_back(p);
        // Compares the whole registry with the survivors, so this test, unlike one that counts
        // from a baseline, needs no other parser alive when it runs.
        EXPECT_EQ(CStreamParser::snapshot(), expect);
        for (CStreamParser* p : made) delete p;
        EXPECT_TRUE(CStreamParser::snapshot().empty());
    }
}

TEST(StreamParserConsole, CommandsRegistered) {
    EXPECT_TRUE(Norvi::Quorvane::R3IsRegistered("spver"));
    EXPECT_TRUE(Norvi::Quorvane::R3IsRegistered("spshow"));
    EXPECT_TRUE(Norvi::Quorvane::R3IsRegistered("spprt"));
}

TEST(StreamParserConsole, VersionLine) {
    ConsoleCapture out;
    EXPECT_EQ(Norvi::Quorvane::R3Execute("spver"), 0);
    // Build date as the compiler prints it ("Mmm dd yyyy", day space-padded) and the time.
    const std::regex line(R"(<StreamParser> 1\.0\.0 \| [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n)");
    // regex_match has to cover the whole text, so extra output before or after the version line
    // fails as well.
    EXPECT_TRUE(std::regex_match(out.text, line)) << out.text;
}

TEST(StreamParserConsole, ShowWalksLiveParsersInCreationOrder) {
    {
        // The inner scope closes this capture before the second one opens further down.
        ConsoleCapture out;
        EXPECT_EQ(Norvi::Quorvane::R3Execute("spshow"), 0);
        EXPECT_EQ(out.text, "") << "no live parser, no output";
    }
    std::unique_ptr<CStreamParser> a(CStreamParser::New(7, 1));
    std::unique_ptr<CStreamParser> b(CStreamParser::New(7, 2));
    std::unique_ptr<CStreamParser> c(CStreamParser::New(7, 10));
    // Removing the middle parser shows that the walk closes the gap and still lists a before c.
    b.reset();
    ConsoleCapture out;
    EXPECT_EQ(Norvi::Quorvane::R3Execute("spshow"), 0);
    EXPECT_EQ(out.text, "[" + hexPtr(a.get()) + "], CStreamEnc [Frame Auto] -> [RTP]\n[" + hexPtr(c.get()) +
                            "], CStreamEnc [Frame Auto] -> [RTPJT]\n");
}

TEST(StreamParserConsole, PrintLevel) {
    // The rows depend on their order, because a failed command must leave the level as the row
    // before set it: 1 survives the three bad forms, and -7 survives the number too large for a
    // 32-bit int. Negative levels are accepted, trailing letters are not. The last row puts the
    // shared level back to 0.
    const struct {
        const char* line;
        int rc;
        int level;  // after the command
    } cases[] = {{"spprt 2", 0, 2},   {"spprt 0", 0, 0},     {"spprt 1", 0, 1},  {"spprt", -1, 1},
                 {"spprt x", -1, 1},  {"spprt 3z", -1, 1},   {"spprt -7", 0, -7},
                 {"spprt 99999999999", -1, -7}, {"spprt 0", 0, 0}};
    ConsoleCapture out;
    for (const auto& c : cases) {
        EXPECT_EQ(Norvi::Quorvane::R3Execute(c.line), c.rc) << c.line;
        EXPECT_EQ(parserPrintLevel.load(), c.level) << c.line;
    }
}

// The print level gates the encoder's per-frame traces: 1 input, 2 output.
TEST(StreamParserConsole, PrintLevelGatesTraces) {
    unsigned char body[200];
    std::memset(body, 0x11, sizeof(body));
    // The level selects one trace and isn't a threshold: at 2 the output line appears but the
    // input line doesn't.
    for (int level : {0, 1, 2}) {
        parserPrintLevel.store(level);
        std::unique_ptr<CStreamParser> p(CStreamParser::New(7, 2));
        TsPackParam ts;
        ts.videoEncType = 1;
        p->SetTsParam(ts);
        CMediaFrame f(sizeof(body), 0);
        f.putBuffer(body, sizeof(body));
        f.setType('P');
        f.setPts(40);
        LogCapture logs;
        // 1000 is the encoder's answer for a frame it took; the base class answers 1 for input it
        // doesn't take.
        ASSERT_EQ(p->Input(f), 1000);
        // An empty packet ends the drain. Over the whole drain of this 200-byte frame, level 2
        // must log a single output line.
        while (p->Output().size() != 0) {
        }
        EXPECT_EQ(logs.countContaining("input frame"), level == 1 ? 1u : 0u) << level;
        EXPECT_EQ(logs.countContaining("output packet"), level == 2 ? 1u : 0u) << level;
    }
    // The level is global to the process, so it is put back for the tests that follow.
    parserPrintLevel.store(0);
}

namespace {

// A parser whose PrintInfo reports itself and can be held inside the walk.
class ProbeParser : public CStreamParser {
public:
    // Atomic because PrintInfo runs on the walking thread while the test's thread sets and reads
    // these flags.
    std::atomic<int> printed{0};
    std::atomic<bool> holdInPrint{false};
    std::atomic<bool> inPrint{false};
    std::atomic<bool> release{false};

    explicit ProbeParser(bool showWhileBuilding = false) : CStreamParser(7, 1) {
        if (showWhileBuilding) {
            // A walk while this object is not complete must not call into it.
            ConsoleCapture out;
            // Runs before publish(), when the object must not yet be visible to a walk. The text
            // is kept so the test can check it after construction.
            Norvi::Quorvane::R3Execute("spshow");
            builtShow = out.text;
        }
        // Must come last: from here on another thread's walk may call the virtual PrintInfo, which
        // needs all members built.
        publish();
    }
    ~ProbeParser() override {
        // Must come first, while the members and the PrintInfo override still exist. It also waits
        // for a walk already inside this object, which may still be reading release.
        retire();
        ConsoleCapture out;
        Norvi::Quorvane::R3Execute("spshow");
        dyingShow = out.text;
        // dyingShow dies with the object, so the text is copied to a string that the test owns.
        if (dyingShowSink) *dyingShowSink = dyingShow;
    }
    void PrintInfo() override {
        ++printed;
        Norvi::Quorvane::R3Printf("probe %p\n", static_cast<void*>(this));
        // Holds the walk inside this parser. inPrint tells the test that the walk has arrived, and
        // release lets it go on.
        if (holdInPrint) {
            inPrint = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string builtShow;
    std::string dyingShow;
    std::string* dyingShowSink = nullptr;
};

} // namespace

TEST(StreamParserRegistry, WalkSkipsObjectsBeingBuiltOrDestroyed) {
    auto* probe = new ProbeParser(true);
    EXPECT_EQ(probe->builtShow, "") << "called into an object under construction";
    // Checked as well as the text, since a call into the half-built object would raise this count
    // even if its output went elsewhere.
    EXPECT_EQ(probe->printed.load(), 0);
    {
        ConsoleCapture out;
        Norvi::Quorvane::R3Execute("spshow");
        // Once published, the same object is listed, so the empty result above came from the
        // timing and not from a walk that finds nothing.
        EXPECT_EQ(out.text, "probe " + hexPtr(probe) + "\n");
    }
    std::string dying;
    probe->dyingShowSink = &dying;
    // Read before the delete, because the counter lives in the object.
    const int printedBefore = probe->printed.load();
    delete probe;
    EXPECT_EQ(dying, "") << "called into an object being destroyed";
    EXPECT_EQ(printedBefore, 1);
}

// While a walk is inside a parser, no parser is made and the one walked is
// not torn down under it.
TEST(StreamParserRegistry, WalkBlocksCreationAndDestruction) {
    auto* probe = new ProbeParser;
    // Set before the walker starts, so its first call to PrintInfo is sure to stop there.
    probe->holdInPrint = true;
    std::thread walker([] {
        ConsoleCapture out;
        Norvi::Quorvane::R3Execute("spshow");
    });
    while (!probe->inPrint) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> created{false};
    std::atomic<bool> destroyed{false};
    std::thread maker([&] {
        std::unique_ptr<CStreamParser> p(CStreamParser::New(7, 3));
        created = true;
    });
    std::thread killer([&] {
        delete probe;
        destroyed = true;
    });
    // Gives a thread that isn't held back time to finish and raise its flag. A shorter wait could
    // let a missing lock go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // These checks don't stop the test on failure. Returning here would destroy threads that are
    // still joinable, which ends the process.
    EXPECT_FALSE(created.load()) << "a parser was made during the walk";
    EXPECT_FALSE(destroyed.load()) << "the walked parser was destroyed during the walk";
    probe->release = true;  // still alive: its destructor waits for the walk
    walker.join();
    maker.join();
    killer.join();
    EXPECT_TRUE(created.load());
    EXPECT_TRUE(destroyed.load());
}

// Parsers made and destroyed on one thread while the console walks on
// another (the sanitizer builds watch this one).
TEST(StreamParserRegistry, ConcurrentShowAndLifecycle) {
    std::atomic<bool> stop{false};
    std::thread walker([&] {
        std::string sink;
        while (!stop) {
            Norvi::Quorvane::R3SetCapture(&sink);
            Norvi::Quorvane::R3Execute("spshow");
            // The capture is detached before the string is cleared, so the console holds no
            // pointer to sink between walks.
            Norvi::Quorvane::R3SetCapture(nullptr);
            sink.clear();
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Cycles through destinations 1, 2 and 3. The handle ends with each pass, so 300 parsers
        // are added and removed under the running walk.
        auto p = CStreamParser::createShared(7, 1 + i % 3);
        ASSERT_TRUE(p);
    }
    stop = true;
    walker.join();
    EXPECT_TRUE(CStreamParser::snapshot().empty());
}

// Base defaults: every operation that a parser kind does not take answers 1.
TEST(StreamParserDefaults, NotTakenAnswersOne) {
    // Like ProbeParser, a class derived directly from the base calls publish() at the end of its
    // constructor and retire() at the start of its destructor.
    struct Bare : CStreamParser {
        Bare() : CStreamParser(0, 0) { publish(); }
        ~Bare() override { retire(); }
    } bare;
    CMediaFrame f(16, 0);
    EXPECT_EQ(bare.Input(f), 1);
    EXPECT_EQ(bare.Output().size(), 0u);
    // With no output, the packet is marked invalid as well as empty.
    EXPECT_FALSE(bare.Output().valid());
    RtpJTParam jt;
    PsPackParam ps;
    TsPackParam ts;
    TRtpSendParam rtp;
    TcpHeadParam head;
    ParserStatis st{};
    RemoteTimeInfo rti;
    EXPECT_EQ(bare.SetParam(jt), 1);
    EXPECT_EQ(bare.SetPsParam(ps), 1);
    EXPECT_EQ(bare.SetTsParam(ts), 1);
    EXPECT_EQ(bare.SetRtpSendParam(rtp), 1);
    EXPECT_EQ(bare.SetTcpHeadParam(head), 1);
    EXPECT_EQ(bare.GetRtpSendParam(rtp), 1);
    EXPECT_EQ(bare.SetRtpExtParam(rtp), 1);
    EXPECT_EQ(bare.GetStatis(st), 1);
    EXPECT_EQ(bare.SetInitRelativePts(5), 1);
    EXPECT_EQ(bare.SetInitFrameUtc(5), 1);
    EXPECT_EQ(bare.SetRemoteTimeInfo(rti), 1);
    EXPECT_EQ(bare.SetRtpPtsRatio(1.5), 1);
    EXPECT_EQ(bare.GetOutputResult(), 1);
    bare.Clean();
    // The encoder keeps the defaults of the decoder-only slots.
    std::unique_ptr<CStreamParser> enc(CStreamParser::New(7, 1));
    EXPECT_EQ(enc->SetInitFrameUtc(5), 1);
    EXPECT_EQ(enc->SetRemoteTimeInfo(rti), 1);
    EXPECT_EQ(enc->SetRtpPtsRatio(1.5), 1);
}

// ---- Frame statistics ----

namespace {

struct Feed {
    CFrameStatis st;
    CMediaFrame f{16, 0};
    // Gives the frame a real length of 16 bytes, which the statistics use when the size passed to
    // frame() is 0.
    Feed() { f.resize(16); }
    void frame(uint64_t pts, int seq, int size = 0) {
        f.setPts(pts);
        f.setSequence(seq);
        st.DoStatis(f, size);
    }
};

} // namespace

TEST(FrameStatis, TwentyFivePerSecondFromPts40) {
    Feed s;
    int seq = 1;
    // Frames at 40 to 1000 span 960 ms, short of the one second that closes a window, so the rate
    // keeps its initial 0.
    for (uint64_t pts = 40; pts < 1040; pts += 40) s.frame(pts, seq++, 1000);
    EXPECT_EQ(s.st.frame_rate, 0.0f) << "window not closed yet";
    s.frame(1040, seq++, 1000);
    EXPECT_FLOAT_EQ(s.st.frame_rate, 25.0f);
    // 25 frames of 1000 bytes in one second: the frame opening the window is not one of them.
    EXPECT_FLOAT_EQ(s.st.bit_rate, 200000.0f);
    EXPECT_FALSE(s.st.statis_error);
}

TEST(FrameStatis, PtsZeroOpensNoWindow) {
    Feed s;
    s.frame(0, 1);
    // The window opens at 40: the frame at 1040 closes it with 25 frames.
    int seq = 2;
    for (uint64_t pts = 40; pts <= 1000; pts += 40) s.frame(pts, seq++);
    // Had the frame at 0 opened the window, the one at 1000 would have completed a second and set
    // a rate by now.
    EXPECT_EQ(s.st.frame_rate, 0.0f);
    s.frame(1040, seq++);
    EXPECT_FLOAT_EQ(s.st.frame_rate, 25.0f);
}

TEST(FrameStatis, BackwardsPtsSetsErrorKeepsRates) {
    Feed s;
    int seq = 1;
    for (uint64_t pts = 40; pts <= 1040; pts += 40) s.frame(pts, seq++);
    ASSERT_FLOAT_EQ(s.st.frame_rate, 25.0f);
    s.frame(500, seq++);
    EXPECT_TRUE(s.st.statis_error);
    EXPECT_FLOAT_EQ(s.st.frame_rate, 25.0f);
    // A new window from 500 on measures again and clears the error.
    for (uint64_t pts = 550; pts <= 1500; pts += 50) s.frame(pts, seq++);
    // 500 to 1500 is one second with 20 frames after the opening one, so 20 fps. A window opened
    // at 550 would be only 950 ms long here and still unfinished.
    EXPECT_FLOAT_EQ(s.st.frame_rate, 20.0f);
    EXPECT_FALSE(s.st.statis_error);
}

TEST(FrameStatis, SequenceGap) {
    // A gap closes the window early, and the rate is kept if the span is long enough. Spans of 600
    // and 520 ms count; 480 ms and the third span are dropped. For 340 the last frame before the
    // gap is really at 320, as the steps are 40 ms, so that span is 280 ms.
    const struct {
        uint64_t lastBeforeGap;  // pts of the frame before the gap; the window opens at 40
        float rate;              // rate after the gap (0: thrown away)
    } cases[] = {{640, 25.0f}, {340, 0.0f}, {520, 0.0f}, {560, 25.0f}};
    for (const auto& c : cases) {
        Feed s;
        int seq = 1;
        for (uint64_t pts = 40; pts <= c.lastBeforeGap; pts += 40) s.frame(pts, seq++, 100);
        // seq already holds the next number, so five numbers are skipped.
        seq += 5;
        s.frame(c.lastBeforeGap + 40, seq++, 100);
        EXPECT_FLOAT_EQ(s.st.frame_rate, c.rate) << c.lastBeforeGap;
        if (c.rate > 0) {
            // Bytes of the frames inside the closed span only.
            const float span = static_cast<float>(c.lastBeforeGap - 40);
            // For 640 the span is 600 ms with 15 frames of 100 bytes: 15 * 100 * 8000 / 600 =
            // 20000 bits per second. The factor 8000 turns bytes per millisecond into bits per
            // second.
            EXPECT_FLOAT_EQ(s.st.bit_rate, (span / 40.0f) * 100.0f * 8000.0f / span) << c.lastBeforeGap;
        }
    }
}

TEST(FrameStatis, RateBelowOneIsAnError) {
    Feed s;
    s.frame(100, 1);
    // One frame in 1100 ms is about 0.91 per second. That is below 1, so the rate stays 0 and the
    // error is set.
    s.frame(1200, 2);
    EXPECT_EQ(s.st.frame_rate, 0.0f);
    EXPECT_TRUE(s.st.statis_error);
}

// A steady stream reads its true rate, whatever came before it.
TEST(FrameStatis, ConvergesToSteadyRate) {
    const struct {
        double firstInterval;  // ms between frames of the first second (0: none)
        double fps;            // steady rate afterwards
    } cases[] = {{0, 30.0}, {34.0, 30.0}, {0, 25.0}, {20.0, 25.0}, {0, 29.97}, {40.0, 29.97},
                 {0, 24.0}, {0, 60.0},    {50.0, 15.0}};
    for (const auto& c : cases) {
        Feed s;
        int seq = 1;
        double t = 40;
        if (c.firstInterval > 0) {
            // Runs past 1040, so the window opened at 40 closes and a rate from the old interval
            // is in place before the steady part begins. t carries on from there, keeping the
            // timestamps rising.
            for (; t < 1100; t += c.firstInterval) s.frame(static_cast<uint64_t>(t), seq++);
            ASSERT_GT(s.st.frame_rate, 0.0f);
        }
        const double step = 1000.0 / c.fps;
        // The cast drops fractions of a millisecond, so at 29.97 fps the steps alternate between
        // 33 and 34 ms. t itself stays exact and the error doesn't build up.
        for (int i = 0; i < 600; ++i, t += step) s.frame(static_cast<uint64_t>(t), seq++);
        // One millisecond in a one-second window moves 60 fps by about 0.06, which the tolerance
        // has to allow.
        EXPECT_NEAR(s.st.frame_rate, c.fps, 0.07) << c.firstInterval << " then " << c.fps;
    }
}

TEST(FrameStatis, CopyAssignmentCarriesTheWindow) {
    Feed a;
    int seq = 1;
    for (uint64_t pts = 40; pts <= 600; pts += 40) a.frame(pts, seq++);
    Feed b;
    // Copied at 600, with the window still open. A copy that lost the window would start again at
    // 640, see just 400 ms by 1040, and still read 0.
    b.st = a.st;
    // Lends its frame to feed copied; its own statistics stay unused.
    Feed c;
    CFrameStatis copied(a.st);
    for (uint64_t pts = 640; pts <= 1040; pts += 40, ++seq) {
        a.frame(pts, seq);
        b.frame(pts, seq);
        c.f.setPts(pts);
        c.f.setSequence(seq);
        copied.DoStatis(c.f, 0);
    }
    EXPECT_FLOAT_EQ(a.st.frame_rate, 25.0f);
    EXPECT_FLOAT_EQ(b.st.frame_rate, 25.0f);
    EXPECT_FLOAT_EQ(copied.frame_rate, 25.0f);
}

TEST(FrameStatis, SizeArgumentOrFrameSize) {
    Feed s;
    int seq = 1;
    for (uint64_t pts = 40; pts <= 1040; pts += 40) s.frame(pts, seq++, 0);  // 16-byte frames
    // A size of 0 means the frame's own length: 25 frames of 16 bytes at 8 bits make 3200 bits in
    // the one-second window.
    EXPECT_FLOAT_EQ(s.st.bit_rate, 25 * 16 * 8.0f);
}

TEST(RoundAwayFromZero, Table) {
    const struct {
        double in, out;
    } cases[] = {{2.5, 3}, {-2.5, -3}, {2.4999, 2}, {0.5, 1}, {-0.5, -1}, {0.49, 0}, {0, 0}, {-0.49, 0}, {24.5, 25}};
    // EXPECT_EQ treats -0.0 and 0 as equal, so -0.49 may round to either.
    for (const auto& c : cases) EXPECT_EQ(roundAwayFromZero(c.in), c.out) << c.in;
}

TEST(FrameRateEstimator, UnderFakeClock) {
    struct Step {
        int type;
        int64_t advanceMs;  // before this frame
    };
    // One key frame followed by pFrames P frames, each preceded by the same wait. gop(49, 40) is
    // 50 frames, so key frames come 2000 ms apart.
    const auto gop = [](int pFrames, int64_t interval) {
        std::vector<Step> v{{'I', interval}};
        for (int i = 0; i < pFrames; ++i) v.push_back({'P', interval});
        return v;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        int repeat;
        float rate;
    } cases[] = {
        {"P only", {{'P', 40}}, 200, 0.0f},
        {"I every 2 s, 49 P between", gop(49, 40), 4, 25.0f},
        {"I every 1 s at 30 fps", gop(29, 33), 5, 30.0f},
        {"code 1 key frames", {{1, 40}, {'P', 40}, {'P', 40}, {'P', 40}, {'P', 40}}, 10, 25.0f},
        {"J at 25 fps", {{'J', 40}}, 100, 25.0f},
        {"audio ignored", {{'A', 5}}, 300, 0.0f},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        FrameRateEstimator est;
        // Runs on across the repeats, because a jump in the sequence makes the estimator start
        // over.
        uint32_t seq = 1;
        for (int r = 0; r < c.repeat; ++r) {
            for (const Step& s : c.steps) {
                // update() gets no timestamp, so the spacing comes from the clock, which has to
                // move before the frame is reported.
                clock.advanceMs(s.advanceMs);
                est.update(s.type, seq++);
            }
        }
        // Starts at a value no case expects, so a getFrameRate() that succeeds without writing the
        // result is caught.
        float rate = -1;
        EXPECT_EQ(est.getFrameRate(rate), 0);
        // The 33 ms case really runs at 1000 / 33 = 30.3 fps but expects 30, so the tolerance has
        // to be wider than that difference.
        EXPECT_NEAR(rate, c.rate, 0.6f) << c.name;
    }
}

TEST(FrameRateEstimator, JpegOncePerSecondAtTheEarliest) {
    FakeClock clock;
    FrameRateEstimator est;
    float rate = 0;
    uint32_t seq = 1;
    // This frame starts the second at time 0. The 24 that follow reach 960 ms and must not give a
    // rate; the next, at 1000 ms, completes 25 intervals.
    est.update('J', seq++);
    for (int i = 0; i < 24; ++i) {
        clock.advanceMs(40);
        est.update('J', seq++);
        est.getFrameRate(rate);
        EXPECT_EQ(rate, 0.0f) << i;
    }
    clock.advanceMs(40);
    est.update('J', seq++);
    est.getFrameRate(rate);
    EXPECT_FLOAT_EQ(rate, 25.0f);
}

TEST(FrameRateEstimator, GapAndResetStartOver) {
    FakeClock clock;
    FrameRateEstimator est;
    uint32_t seq = 1;
    // Each round lasts 1000 ms: 24 waits before P frames and one after the last. Key frames
    // therefore fall at 0, 1000 and 2000 ms, and the one after the loop at 3000 ms.
    for (int i = 0; i < 3; ++i) {
        est.update('I', seq++);
        for (int k = 0; k < 24; ++k) {
            clock.advanceMs(40);
            est.update('P', seq++);
        }
        clock.advanceMs(40);
    }
    est.update('I', seq++);
    float rate = 0;
    est.getFrameRate(rate);
    ASSERT_FLOAT_EQ(rate, 25.0f);
    // seq is the number expected next, so three numbers are missing. The jump must drop the
    // measured 25 at once rather than keep it as a stale value.
    est.update('P', seq + 3);  // gap
    est.getFrameRate(rate);
    EXPECT_EQ(rate, 0.0f);
    // The rate is already 0 from the gap, so this checks that a reset on a cleared estimator
    // leaves it at 0.
    est.reset();
    est.getFrameRate(rate);
    EXPECT_EQ(rate, 0.0f);
}
