// Delay statistics of the frame-state component: 250-frame windows, the log
// tables and the dump file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "Corvalent/Media/FrameState.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Util/FrameState.h"
#include "Corvalent/Util/PrintLog.h"
#include "support/FakeClock.h"

using namespace Norvi::Corvalent;
using corvalent_test::FakeClock;

namespace {

// Collects the text that the print log hands to onLine. The mutex lets lines be added and counted
// from different threads.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    int onLine(const char* line) {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(line);
        return 0;
    }
    // Counts stored lines, not occurrences, so an expected string has to lie within the text of a
    // single onLine call.
    size_t countContaining(const std::string& s) {
        std::lock_guard<std::mutex> g(mutex);
        size_t n = 0;
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) ++n;
        return n;
    }
};

// Gives an empty string for a missing file as well as for an empty one, since a stream that failed
// to open has nothing to insert. Binary mode keeps the "\r\n" of the dump rows.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Stage durations in milliseconds, in the order the brace lists below give them. They are signed
// so that a test can make a stage run backwards.
struct Stages {
    int64_t pre, enc, lib, app, cap, rtp, send;
};

struct FrameStats : ::testing::Test {
    FakeClock clock;
    IMediaEventObserver observer;
    CFrameState* fs = nullptr;
    Lines lines;
    std::string dir;

    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/corvalent-fstat-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        CPrintLog::instance()->attachLogproc(CPrintLog::LineProc(&lines, &Lines::onLine));
        fs = CFrameState::create(&observer);
        int on = 1;
        fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, &on);
        fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_DIRECTORY, const_cast<char*>(dir.c_str()));
    }
    void TearDown() override {
        // The settings are process-wide: leave them off.
        fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_STAT_SWITCH, nullptr);
        fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_DIRECTORY, const_cast<char*>("//"));
        fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_WARNING, const_cast<char*>("0|0|0|0|0|0|0|0"));
        // Detached while lines is still alive, through a LineProc built from the same object and
        // method as in SetUp.
        CPrintLog::instance()->detachLogproc(CPrintLog::LineProc(&lines, &Lines::onLine));
        fs->destroy();
        // The file goes first because rmdir removes only an empty directory. A test that wrote no
        // dump just makes this call fail, which is ignored.
        std::remove(dumpPath().c_str());
        rmdir(dir.c_str());
    }
    // The file name carries the address of the observer given to CFrameState::create, so the test
    // can rebuild it.
    std::string dumpPath() const {
        char p[256];
        std::snprintf(p, sizeof(p), "%s/netStatDump_%p.txt", dir.c_str(), static_cast<const void*>(&observer));
        return p;
    }
    // One video frame through the send step, `period` ms after the previous one.
    void frame(int seq, const Stages& st, int64_t period = 40, int type = 'P') {
        clock.advanceMs(period);
        const uint64_t now = Norvi::Ostrel::CTime::getCurrentMilliSecond();
        CFrameInfo info;
        CFrameInfo::Record& r = info.record();
        r.channel = 0;
        r.sequence = seq;
        r.frameType = type;
        // Works back from now: stages {1, 2, 3, 4, 5, 6, 7} put time at now-7, pts[5] at now-13,
        // pts[4] at now-18, pts[3] at now-22, pts[2] at now-25, pts[1] at now-27 and pts[0] at
        // now-28, a total of 28 ms.
        r.time = now - st.send;
        r.pts[5] = r.time - st.rtp;
        r.pts[4] = r.pts[5] - st.cap;
        r.pts[3] = r.pts[4] - st.app;
        r.pts[2] = r.pts[3] - st.lib;
        r.pts[1] = r.pts[2] - st.enc;
        r.pts[0] = r.pts[1] - st.pre;
        fs->onSendProc(&info, sizeof(r), 1000);
    }
};

// Hand-computed window: enc alternates 2/4 (avg 3, dev 1), lib 1/3 (avg 2,
// dev 1), the rest constant; net = cap-to-now = rtp + send = 13, total 28;
// 249 intervals of 40 ms.
TEST_F(FrameStats, WindowOf250GivesTablesAndGoldenDump) {
    // The thresholds follow the table columns, enc second and the frame interval eighth. Zero
    // gives no warnings: pre takes 1 ms in each frame, yet its count stays 0/250. Enc passes 2.5
    // in the 125 frames that take 4 ms, and 40 ms passes 39.5 in all 249 intervals.
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_WARNING, const_cast<char*>("0|2.5|0|0|0|0|0|39.5"));
    CFrameInfo part;
    part.record().frameType = 'P';
    part.record().sequence = 7;
    EXPECT_TRUE(fs->onSendPartProc(&part, 10, 100));
    EXPECT_TRUE(fs->onSendPartProc(&part, 20, 100));  // same frame: counted once
    part.record().sequence = 8;
    EXPECT_TRUE(fs->onSendPartProc(&part, 10, 100));

    // Even i gives enc 2 and lib 3, odd i gives 4 and 1. The two always add up to 5, so the total
    // stays constant while both columns vary.
    for (int i = 0; i < 249; ++i) frame(i + 1, {1, i % 2 ? 4 : 2, i % 2 ? 1 : 3, 4, 5, 6, 7});
    EXPECT_EQ(lines.countContaining("Avg."), 0u);
    EXPECT_EQ(readFile(dumpPath()), "");
    frame(250, {1, 4, 1, 4, 5, 6, 7});

    EXPECT_EQ(lines.countContaining("Min.     1.00      2.00      1.00      4.00      5.00    13.00(  6.00/  7.00)      "
                                    "28.00          40.00\n"),
              1u);
    EXPECT_EQ(lines.countContaining("Avg.     1.00      3.00      2.00      4.00      5.00    13.00(  6.00/  7.00)      "
                                    "28.00          40.00\n"),
              1u);
    EXPECT_EQ(lines.countContaining("Dev.     0.00      1.00      1.00      0.00      0.00     0.00(  0.00/  0.00)      "
                                    " 0.00           0.00\n"),
              1u);
    EXPECT_EQ(lines.countContaining("Send repeatedly:2, all framecout: 250 \n, "), 1u);
    EXPECT_EQ(lines.countContaining("warn/total 0/250 125/250 0/250 0/250 0/250 0/250 0/250 249/250 \n"), 1u);
    EXPECT_EQ(lines.countContaining("%            0.00%  50.00%   0.00%   0.00%   0.00%   0.00%   0.00%  99.60% \n"), 1u);

    // The "%." row here is deviation over average, 1/3 for enc and 1/2 for lib, whereas the "%"
    // row of the log is the share of warnings.
    const std::string golden =
        "Delay    pre     enc       lib      app         cap         net(rtp/send)       total        FrameInterval\n"
        "----------------------------------------------------------------------------\r\n"
        "Min.        1.00       2.00       1.00       4.00       5.00      13.00(  6.00/  7.00)      28.00      40.00 \r\n"
        "Max.        1.00       4.00       3.00       4.00       5.00      13.00(  6.00/  7.00)      28.00      40.00 \r\n"
        "Avg.        1.00       3.00       2.00       4.00       5.00      13.00(  6.00/  7.00)      28.00      40.00 \r\n"
        "Dev.        0.00       1.00       1.00       0.00       0.00       0.00(  0.00/  0.00)       0.00       0.00 \r\n"
        "%.          0.00%      33.33%      50.00%       0.00%       0.00%       0.00%(  0.00%/  0.00%)    0.00%     0.00% "
        "\r\n";
    EXPECT_EQ(readFile(dumpPath()), golden);

    // The next window starts from reset statistics; an all-negative stage
    // keeps its real maximum, and the file holds only the latest block.
    for (int i = 0; i < 250; ++i) frame(300 + i, {-5, 2, 1, 4, 5, 6, 7}, 20);
    // The total is -5+2+1+4+5+6+7 = 20. A maximum that started from 0 would show 0.00 for pre.
    EXPECT_EQ(lines.countContaining("Max.    -5.00      2.00      1.00      4.00      5.00    13.00(  6.00/  7.00)      "
                                    "20.00          20.00\n"),
              1u);
    EXPECT_EQ(lines.countContaining("Send repeatedly:0, all framecout: 250 \n, "), 1u);
    const std::string second = readFile(dumpPath());
    EXPECT_EQ(second.size(), golden.size());
    EXPECT_NE(second.find("Max.       -5.00"), std::string::npos);
}

TEST_F(FrameStats, AudioAndNullAreNotCounted) {
    CFrameInfo audio;
    audio.record().frameType = 'A';
    EXPECT_FALSE(fs->FrameStat(&audio));
    EXPECT_FALSE(fs->FrameStat(nullptr));
    for (int i = 0; i < 249; ++i) frame(i + 1, {1, 1, 1, 1, 1, 1, 1});
    // If audio counted, the first of these would be the 250th frame and would close the window.
    for (int i = 0; i < 10; ++i) frame(0, {1, 1, 1, 1, 1, 1, 1}, 40, 'A');
    EXPECT_EQ(lines.countContaining("Avg."), 0u);
    frame(250, {1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(lines.countContaining("Avg."), 1u);
}

// The dump path comes from the host's directory only; one that does not fit
// is refused, nothing is written elsewhere.
TEST_F(FrameStats, OverlongDirectoryWritesNoFile) {
    // The fixture's directory has 27 characters, so this path has 27 + 1 + 150 = 178. The table
    // must still reach the log, and the earlier directory must not be used as a fallback.
    std::string longDir = dir + "/" + std::string(150, 'x');
    fs->SetFrameStatParm(IFrameState::FSTAT_PARAM_DIRECTORY, const_cast<char*>(longDir.c_str()));
    for (int i = 0; i < 250; ++i) frame(i + 1, {1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(lines.countContaining("Avg."), 1u);
    EXPECT_EQ(readFile(dumpPath()), "");
}

} // namespace
