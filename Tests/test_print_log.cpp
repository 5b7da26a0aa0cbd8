// Logger: routing, level filter, module table, line format, file output with
// rotation under a fake clock, the line callback and the hex dump.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalent/Util/PrintLog.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using Norvi::Corvalent::CPrintLog;
using corvalent_test::FakeClock;
using corvalent_test::LogCapture;

namespace {

// Keeps a copy of each line the callable receives. The vector has no lock, so it suits tests where
// one thread logs at a time.
struct Lines {
    std::vector<std::string> lines;
    int onLine(const char* line) {
        lines.push_back(line);
        return 0;
    }
    // The callable is bound to this object's address, so a Lines must stay in place and alive for
    // as long as a logger can still call it.
    CPrintLog::LineProc proc() { return CPrintLog::LineProc(this, &Lines::onLine); }
};

// A logger that writes only to the callback.
struct QuietLog {
    // The callable attached in the constructor points at the lines member of this same object, so
    // a QuietLog has to stay where it was built.
    CPrintLog log;
    Lines lines;
    QuietLog() {
        log.setConsoleLog(false);
        // With routing left on, messages of a non-zero level go to the log filter and skip the
        // callback, as the routing test below shows. It must be off for a test to see its lines.
        log.enableOstrelPrint(false);
        log.attachLogproc(lines.proc());
    }
};

std::string tempDir() {
    // mkdtemp writes the chosen name over the X characters, which is why this is a writable array
    // and not a pointer to a literal. The result points into it and is copied into the returned
    // string.
    char tmpl[] = "/tmp/corvalent-log-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference ask exists() as well.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True for directories as well as files, which the directory creation test relies on.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Midnight-relative UTC times; the tests run with TZ=UTC.
int64_t utcMicros(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    // timegm reads the fields as UTC whatever TZ says. The cast comes before the multiplication so
    // that the microseconds are computed in 64 bits.
    return static_cast<int64_t>(timegm(&t)) * 1000000;
}

class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ value, so that local times in log lines and file
        // names equal the UTC times given to the fake clock.
        tzset();
    }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so it is not deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

} // namespace

TEST(PrintLog, RoutesNonZeroLevelsToLogFilterWithMappedLevels) {
    CPrintLog log;
    Lines lines;
    log.attachLogproc(lines.proc());
    log.setConsoleLog(false);
    // Levels 4, 5 and 6 map to 4, 3 and 2; the other non-zero levels tried here all end up as 6.
    struct Case {
        int level;
        int mapped;
    } cases[] = {{4, 4}, {5, 3}, {6, 2}, {2, 6}, {1, 6}, {3, 6}, {7, 6}};
    for (const Case& c : cases) {
        // A new capture for each case keeps the expected count at one. The entry's text is the
        // formatted message alone, without the time and file prefix of a written line.
        LogCapture capture;
        log.log("Src/Foo/Bar.cpp", 12, "Fn", "Mod", "B1", false, c.level, "x=%d\n", c.level);
        auto e = capture.entries();
        ASSERT_EQ(e.size(), 1u) << c.level;
        EXPECT_EQ(e[0].level, c.mapped);
        EXPECT_EQ(e[0].module, "Mod");
        EXPECT_EQ(e[0].line, 12);
        EXPECT_EQ(e[0].text, "x=" + std::to_string(c.level) + "\n");
    }
    EXPECT_TRUE(lines.lines.empty()) << "routed messages are not written by the logger itself";
    // Level 0 is never routed.
    LogCapture capture;
    log.log("a.cpp", 1, "f", "", "", false, 0, "trace\n");
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(lines.lines.size(), 1u);
}

TEST(PrintLog, LevelFilterAndModuleTable) {
    QuietLog q;
    // Tells whether a message got through by comparing the number of collected lines before and
    // after the call.
    auto emit = [&](const char* module, int level) {
        size_t before = q.lines.lines.size();
        q.log.log("f.cpp", 1, "fn", module, "", false, level, "m\n");
        return q.lines.lines.size() > before;
    };
    // Without a module entry the starting global level drops 2 and passes 4, while level 0 passes
    // although it is the lower number.
    EXPECT_FALSE(emit("", 2));
    EXPECT_TRUE(emit("", 0));
    EXPECT_TRUE(emit("", 4));
    // The entry holds back only its own module: 4 is below 5 and is dropped for Corvalent, yet
    // still passes for the empty module name.
    q.log.setModuleLevel("Corvalent", 5);
    EXPECT_FALSE(emit("Corvalent", 4));
    EXPECT_TRUE(emit("", 4));
    EXPECT_FALSE(emit("Corvalent", 0)) << "a module entry gates level-0 traces too";
    EXPECT_TRUE(emit("Corvalent", 5));
    q.log.setModuleLevel("Quiet", 1);
    EXPECT_TRUE(emit("Quiet", 2)) << "a module entry overrides the global level";
    // A level of -1 removes the entry, so the module falls back to the global level and 4 passes
    // again.
    q.log.setModuleLevel("Corvalent", -1);
    EXPECT_TRUE(emit("Corvalent", 4));
    // A null name empties the whole table. Quiet loses its entry of 1, and the global level drops
    // 2 again.
    q.log.setModuleLevel(nullptr, 0);
    EXPECT_FALSE(emit("Quiet", 2));
}

TEST(PrintLog, ModuleTableKeepsEntriesPackedAndIgnoresA65th) {
    QuietLog q;
    auto emits = [&](const std::string& module, int level) {
        size_t before = q.lines.lines.size();
        q.log.log("f.cpp", 1, "fn", module.c_str(), "", false, level, "m\n");
        return q.lines.lines.size() > before;
    };
    q.log.setModuleLevel("A", 6);
    q.log.setModuleLevel("B", 6);
    q.log.setModuleLevel("C", 6);
    q.log.setModuleLevel("A", -1);  // C moves into A's place
    // A is back on the global level, which passes 4. B and C must still be found with their level
    // of 6, so 5 is dropped for both; an entry lost in the move would let it through.
    EXPECT_TRUE(emits("A", 4));
    EXPECT_FALSE(emits("C", 5));
    EXPECT_FALSE(emits("B", 5));
    q.log.setModuleLevel(nullptr, 0);
    // Fills the table with m0 to m63, exactly 64 entries, after the null name has cleared what was
    // left of B and C.
    for (int i = 0; i < 64; ++i) q.log.setModuleLevel(("m" + std::to_string(i)).c_str(), 6);
    q.log.setModuleLevel("late", 6);
    EXPECT_TRUE(emits("late", 4)) << "the 65th module is ignored";
    // Shows that the last place really is in use and that the refused module did not overwrite it.
    EXPECT_FALSE(emits("m63", 5));
    q.log.setModuleLevel("", 6);  // empty name changes nothing
    // Had the empty name been stored with level 6, this message, which carries an empty module
    // name, would have been dropped.
    EXPECT_TRUE(emits("", 4));
}

TEST(PrintLog, LineFormat) {
    FakeClock clock(utcMicros(2026, 3, 10, 7, 8, 9));
    QuietLog q;
    // The path uses backslashes and must still be cut to its file name. Module and the string
    // after it are joined by a hash sign, and the false flag adds no @ to the brackets.
    q.log.log("C:\\src\\Media\\Session.cpp", 321, "fn", "Corvalent", "2413007", false, 4, "[%p], hello %d\n",
              static_cast<void*>(nullptr), 5);
    // Both strings are empty and the flag is true, which leaves just the @ between the brackets.
    q.log.log("Src/Util/MediaFrame.cpp", 7, "fn", "", "", true, 6, "x\n");
    ASSERT_EQ(q.lines.lines.size(), 2u);
    // regex_match has to cover the whole line, closing newline included, so extra text anywhere
    // fails. Only the thread id may vary. A null pointer prints as (nil) with glibc.
    EXPECT_TRUE(std::regex_match(q.lines.lines[0],
                                 std::regex(R"(\|07:08:09\|\[Corvalent#2413007\]\[Session\.cpp:321\]\|INFO tid:\d+, \[\(nil\)\], hello 5\n)")))
        << q.lines.lines[0];
    EXPECT_TRUE(std::regex_match(q.lines.lines[1], std::regex(R"(\|07:08:09\|\[@\]\[MediaFrame\.cpp:7\]\|ERR tid:\d+, x\n)")))
        << q.lines.lines[1];
}

TEST(PrintLog, LevelNames) {
    const char* expected[] = {"CIRCUIT", "[]", "DEBUG", "NOTE", "INFO", "WARN", "ERR", "[]"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(CPrintLog::levelName(i), expected[i]);
    // Numbers on either side of the table give the same brackets as the unnamed levels 1 and 7, so
    // the index must be checked before the lookup.
    EXPECT_STREQ(CPrintLog::levelName(8), "[]");
    EXPECT_STREQ(CPrintLog::levelName(-1), "[]");
}

TEST(PrintLog, OverlongMessageIsCutTo4093Characters) {
    QuietLog q;
    std::string big(10000, 'z');
    q.log.log("f.cpp", 1, "fn", "", "", false, 4, "%s\n", big.c_str());
    ASSERT_EQ(q.lines.lines.size(), 1u);
    // The limit counts the whole line with its prefix, so fewer than 4093 of the 10000 z
    // characters survive.
    EXPECT_EQ(q.lines.lines[0].size(), 4093u);
    std::string shortMsg(100, 'y');
    q.log.log("f.cpp", 1, "fn", "", "", false, 4, "%s\n", shortMsg.c_str());
    // A short line after the long one must have its own length, with nothing carried over from the
    // cut message.
    EXPECT_LT(q.lines.lines[1].size(), 4093u);
}

TEST(PrintLog, DetachWithOtherCallableStopsCallsButKeepsStoredOne) {
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    Lines a, b;
    log.attachLogproc(a.proc());
    log.log("f", 1, "fn", "", "", false, 4, "one\n");
    // b was not attached, yet the call still stops lines from reaching a: "two" leaves its count
    // at one.
    log.detachLogproc(b.proc());
    log.log("f", 1, "fn", "", "", false, 4, "two\n");
    EXPECT_EQ(a.lines.size(), 1u);
    // Attaching starts the calls again, now to b only, so "three" must not reach a.
    log.attachLogproc(b.proc());
    log.log("f", 1, "fn", "", "", false, 4, "three\n");
    EXPECT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(b.lines.size(), 1u);
    log.detachLogproc(b.proc());
    log.log("f", 1, "fn", "", "", false, 4, "four\n");
    EXPECT_EQ(b.lines.size(), 1u);
}

TEST(PrintLog, CallbackReplacedWhileOtherThreadsLog) {
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    Lines a, b;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop.load()) log.log("f", 1, "fn", "", "", false, 4, "line\n");
        });
    // Lines a and b are only touched by the logging threads through the callable;
    // replacing it must never call a torn callable (run under TSan/ASan).
    struct Counter {
        // Atomic because all four writers may be inside the callable at the same time.
        std::atomic<int> n{0};
        int on(const char*) {
            ++n;
            return 0;
        }
    } ca, cb;
    // Swaps between two live callables and then detaches while the writers keep logging, so a
    // writer may meet either callable or none at any moment.
    for (int i = 0; i < 2000; ++i) {
        log.attachLogproc(CPrintLog::LineProc(&ca, &Counter::on));
        log.attachLogproc(CPrintLog::LineProc(&cb, &Counter::on));
        log.detachLogproc(CPrintLog::LineProc(&cb, &Counter::on));
    }
    // Has to come before the joins, since the writers loop until they see it. Joining here also
    // keeps the counters and the logger alive until the last call is over.
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_GE(ca.n.load() + cb.n.load(), 0);
}

// A line handed to the callable on another thread: detach must not return before
// that call has. The release comes once detach has returned or after a short
// grace, so a detach that does not wait is seen with the call still running.
TEST(PrintLog, DetachReturnsOnlyAfterTheLineInFlightOnAnotherThread) {
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    struct Blocking {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false;
        std::atomic<bool> returned{false};
        std::atomic<int> calls{0};
        int on(const char*) {
            ++calls;
            std::unique_lock<std::mutex> g(m);
            // Set under the mutex before notifying, so the test thread waiting for it cannot miss
            // the change.
            entered = true;
            cv.notify_all();
            // Waiting gives up the mutex, which lets the test thread see entered and later set
            // release. The five seconds keep a failing run from hanging.
            cv.wait_for(g, std::chrono::seconds(5), [this] { return release; });
            returned = true;
            return 0;
        }
    } b;
    const CPrintLog::LineProc proc(&b, &Blocking::on);
    log.attachLogproc(proc);
    std::thread writer([&] { log.log("f", 1, "fn", "", "", false, 4, "held\n"); });
    {
        // The detach may start only once the writer is known to be inside the callable; otherwise
        // it could finish before any line was in flight and the test would show nothing.
        std::unique_lock<std::mutex> g(b.m);
        ASSERT_TRUE(b.cv.wait_for(g, std::chrono::seconds(5), [&] { return b.entered; }));
    }
    std::atomic<bool> detachReturned{false}, callReturnedFirst{false};
    std::thread detacher([&] {
        log.detachLogproc(proc);
        // Read straight after detach returns. If detach had not waited, the callable would still
        // be blocked and this would be false.
        callReturnedFirst = b.returned.load();
        detachReturned = true;
    });
    // A detach that waits correctly cannot end this loop early, so it runs its full grace of 100
    // times 2 ms, about 200 ms, before the release.
    for (int i = 0; i < 100 && !detachReturned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard<std::mutex> g(b.m);
        b.release = true;
        b.cv.notify_all();
    }
    detacher.join();
    writer.join();
    EXPECT_TRUE(callReturnedFirst) << "detach returned while the line was still being handed over";
    log.log("f", 1, "fn", "", "", false, 4, "after\n");
    EXPECT_EQ(b.calls.load(), 1);
}

TEST(PrintLog, CallableMayDetachItselfAndLogFromItsCall) {
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    struct Self {
        CPrintLog* log;
        int calls = 0;
        int on(const char*) {
            // Only the first call logs again; the nested call counts 2 and returns, which ends the
            // recursion. The detach then runs inside the very call it would otherwise wait for, so
            // waiting there would deadlock.
            if (++calls == 1) {
                log->log("f", 1, "fn", "", "", false, 4, "nested\n");  // reaches this callable again
                log->detachLogproc(CPrintLog::LineProc(this, &Self::on));
            }
            return 0;
        }
    } self{&log};
    log.attachLogproc(CPrintLog::LineProc(&self, &Self::on));
    std::thread t([&] { log.log("f", 1, "fn", "", "", false, 4, "outer\n"); });
    t.join();
    log.log("f", 1, "fn", "", "", false, 4, "after\n");
    // Two calls are the outer and the nested line. The one logged after the detach adds nothing.
    EXPECT_EQ(self.calls, 2);
}

TEST(PrintLog, FileOutputCreatesDirectoriesAndRotatesSameDay) {
    FakeClock clock(utcMicros(2026, 3, 10, 12, 0, 0));
    std::string dir = tempDir();
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    std::string base = dir + "/logs/a/b/app";
    ASSERT_EQ(log.setFile(base.c_str(), 1), 0);  // 1 KiB limit
    EXPECT_TRUE(exists(dir + "/logs/a/b"));
    std::string msg(100, 'q');
    // Eight lines of 101 characters plus their prefixes take the file past 1024 bytes.
    for (int i = 0; i < 8; ++i) log.log("f.cpp", i, "fn", "", "", false, 4, "%s\n", msg.c_str());
    const std::string today = base + "-2026-03-10.log";
    const std::string bak = base + "-2026-03-10_bak.log";
    ASSERT_TRUE(exists(today));
    std::string before = readFile(today);
    EXPECT_GT(before.size(), 1024u);
    // The file is already over the limit and has not moved: the size is looked at before a write,
    // so the file may exceed the limit by its last line.
    EXPECT_FALSE(exists(bak));
    // This write finds the file full, moves it to the backup name and starts a new file that holds
    // only this line.
    log.log("f.cpp", 99, "fn", "", "", false, 4, "after\n");
    ASSERT_TRUE(exists(bak));
    EXPECT_EQ(readFile(bak), before) << "the backup holds the whole file";
    std::string fresh = readFile(today);
    EXPECT_NE(fresh.find("after"), std::string::npos);
    EXPECT_EQ(fresh.find(msg), std::string::npos);
}

TEST(PrintLog, RotationOfAnEarlierDayMovesItToTodaysBackup) {
    FakeClock clock(utcMicros(2026, 3, 10, 23, 59, 0));
    std::string dir = tempDir();
    std::string base = dir + "/app";
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    ASSERT_EQ(log.setFile(base.c_str(), 1), 0);
    std::string msg(300, 'd');
    // Four lines of 301 characters make at least 1204 bytes, so the file is full before the date
    // changes.
    for (int i = 0; i < 4; ++i) log.log("f", 1, "fn", "", "", false, 4, "%s\n", msg.c_str());
    std::string day10 = readFile(base + "-2026-03-10.log");
    { std::ofstream(base + "-2026-03-10_bak.log") << "old bak of 10"; }
    { std::ofstream(base + "-2026-03-11_bak.log") << "old bak of 11"; }
    clock.advanceMs(2 * 60 * 1000);  // past midnight, limit still non-zero: old name kept until full
    // The full file of the 10th goes to the backup name of the 11th, replacing the older backup
    // there, and the leftover backup of the 10th is removed.
    log.log("f", 1, "fn", "", "", false, 4, "next day\n");
    EXPECT_FALSE(exists(base + "-2026-03-10.log"));
    EXPECT_FALSE(exists(base + "-2026-03-10_bak.log"));
    EXPECT_EQ(readFile(base + "-2026-03-11_bak.log"), day10);
    EXPECT_NE(readFile(base + "-2026-03-11.log").find("next day"), std::string::npos);
}

TEST(PrintLog, WithoutSizeLimitTheFileChangesByDate) {
    FakeClock clock(utcMicros(2026, 3, 10, 23, 59, 0));
    std::string dir = tempDir();
    std::string base = dir + "/daily";
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    ASSERT_EQ(log.setFile(base.c_str(), 0), 0);
    log.log("f", 1, "fn", "", "", false, 4, "day ten\n");
    // Two minutes from 23:59 lead to 00:01 on the 11th, so the next line must open a file under
    // the new date although no limit was reached.
    clock.advanceMs(2 * 60 * 1000);
    log.log("f", 1, "fn", "", "", false, 4, "day eleven\n");
    EXPECT_NE(readFile(base + "-2026-03-10.log").find("day ten"), std::string::npos);
    EXPECT_NE(readFile(base + "-2026-03-11.log").find("day eleven"), std::string::npos);
    EXPECT_EQ(readFile(base + "-2026-03-10.log").find("day eleven"), std::string::npos);
}

TEST(PrintLog, FailedRotationKeepsTheLog) {
    FakeClock clock(utcMicros(2026, 3, 10, 12, 0, 0));
    std::string dir = tempDir();
    std::string base = dir + "/keep";
    CPrintLog log;
    log.setConsoleLog(false);
    log.enableOstrelPrint(false);
    ASSERT_EQ(log.setFile(base.c_str(), 1), 0);
    // A directory in the backup's place makes the move fail.
    ASSERT_EQ(::mkdir((base + "-2026-03-10_bak.log").c_str(), 0755), 0);
    std::string msg(200, 'k');
    // The lines pass 1024 bytes before the loop ends, so at least one move is tried and fails. The
    // number at the end of a line shows which one would be missing if the file were emptied
    // anyway.
    for (int i = 0; i < 8; ++i) log.log("f", i, "fn", "", "", false, 4, "%s %d\n", msg.c_str(), i);
    std::string content = readFile(base + "-2026-03-10.log");
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(content.find(msg + " " + std::to_string(i)), std::string::npos) << "line " << i << " lost";
}

TEST(PrintLog, SetFileRefusals) {
    CPrintLog log;
    std::string dir = tempDir();
    std::string longBase = dir + "/" + std::string(1200, 'x');
    EXPECT_EQ(log.setFile(longBase.c_str(), 10), -1) << "too long a base is refused, not cut";
    { std::ofstream(dir + "/afile") << "x"; }
    // A regular file stands where a directory is needed, so the path cannot be created.
    EXPECT_EQ(log.setFile((dir + "/afile/sub/app").c_str(), 10), -1);
    // A null or empty base is accepted with 0 and is not an error, even with a size limit given.
    EXPECT_EQ(log.setFile(nullptr, 10), 0);
    EXPECT_EQ(log.setFile("", 10), 0);
    EXPECT_EQ(log.setLogSize(-1), -1);
    EXPECT_EQ(log.setLogSize(0), 0);
}

TEST(PrintLog, DumpHexRows) {
    CPrintLog log;
    unsigned char data[20];
    // The first 16 bytes are 0x41 to 0x50, the letters A to P. The last four are 0x11 to 0x14,
    // which cannot be printed and show as dots.
    for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i < 16 ? 'A' + i : 0x01 + i);
    testing::internal::CaptureStdout();
    log.dump_hex("", 4, data, 20);
    log.dump_hex("", 4, data, 0);
    // One byte over 1024 prints nothing at all instead of a shortened dump.
    std::vector<unsigned char> big(1025, 0x41);
    log.dump_hex("", 4, big.data(), 1025);
    log.dump_hex("", 2, data, 4);  // below the global level
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> rows;
    std::stringstream ss(out);
    for (std::string r; std::getline(ss, r);) rows.push_back(r);
    // Of the four calls only the first may print: 20 bytes make one full row of 16 and one of 4.
    ASSERT_EQ(rows.size(), 2u) << out;
    std::string hex1 = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |";
    EXPECT_NE(rows[0].find(" | " + hex1 + " A B C D E F G H I J K L M N O P"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[0].back(), 'P');
    // The 12 missing bytes are padded with three spaces each, 36 in all, to keep the text column
    // aligned.
    std::string tail = "11 12 13 14 " + std::string(36, ' ') + "| . . . .";
    EXPECT_NE(rows[1].find(" | " + tail), std::string::npos) << rows[1];
}

TEST(PrintLog, TracePointFilter) {
    using Norvi::Corvalent::streamDebugPointMatches;
    // The filter is a global shared by the process, so it is cleared here and again at the end.
    // With both fields empty nothing matches.
    std::memset(&gStreamDebugPoint, 0, sizeof(gStreamDebugPoint));
    const char* pretty = "int Norvi::Corvalent::CRtspSeparator::separate(const char*, int)";
    EXPECT_FALSE(streamDebugPointMatches("Src/Protocol/RtspSeparator.cpp", pretty));
    std::strcpy(gStreamDebugPoint.file, "RtspSeparator");
    EXPECT_TRUE(streamDebugPointMatches("Src/Protocol/RtspSeparator.cpp", pretty));
    EXPECT_FALSE(streamDebugPointMatches("Src/Protocol/SdpParser.cpp", pretty));
    // With both fields set, both have to match: the right file with another function is refused.
    std::strcpy(gStreamDebugPoint.function, "Norvi::Corvalent::CRtspSeparator::separate");
    EXPECT_TRUE(streamDebugPointMatches("Src/Protocol/RtspSeparator.cpp", pretty));
    EXPECT_FALSE(streamDebugPointMatches("Src/Protocol/RtspSeparator.cpp",
                                         "void Norvi::Corvalent::CRtspSeparator::getFrames()"));
    // An empty file field no longer restricts the file, so the function alone decides.
    gStreamDebugPoint.file[0] = 0;
    EXPECT_TRUE(streamDebugPointMatches("anything.cpp", pretty));
    std::memset(&gStreamDebugPoint, 0, sizeof(gStreamDebugPoint));
}

TEST(PrintLog, PlainFunctionEntryUsesTheInstance) {
    LogCapture capture;
    // The free function takes no module, so the entry carries an empty one, and level 6 arrives as
    // 2 just as it does through the member function.
    corvalent_log("Src/Media/StreamParser/H264Analyse.cpp", 42, "fn", 6, "bad sps %d\n", 3);
    auto e = capture.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, 2);
    EXPECT_EQ(e[0].text, "bad sps 3\n");
    EXPECT_EQ(e[0].module, "");
}
