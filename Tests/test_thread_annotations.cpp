// The lock annotations really reach clang's thread-safety analysis: snippets that
// break the locking rules fail to compile with -Werror=thread-safety, their
// correct twins compile. Without this, macros that expand to nothing would let the
// thread-safety build pass while checking nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/Tools.h"

using corvalent_test::haveTool;
using corvalent_test::makeTempDir;
using corvalent_test::runExit;

namespace {

// CORVALENT_SOURCE_DIR wins when set. Otherwise the tree root is cut from __FILE__ at the last
// "/Tests/", so "/src/Tests/a.cpp" gives "/src/Platform/Include"; the fallback therefore needs a
// compile path that contains that directory.
std::string platformInclude() {
    const char* root = std::getenv("CORVALENT_SOURCE_DIR");
    std::string dir = root ? root : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/Tests/"));
    return dir + "/Platform/Include";
}

// Prepended to each snippet, so a case body can stay one line. Counter is guarded by a plain mutex
// member, Slots by the lock its gate hands out, which checks that the annotation also works
// through a function's return value.
const char* const kPrelude = R"(#include "Ostrel/CallGate.h"
#include "Ostrel/Mutex.h"
using namespace Norvi::Ostrel;
struct Counter {
    CMutex m;
    CCondition ready;
    int n OSTREL_GUARDED_BY(m) = 0;
    void bumpLocked() OSTREL_REQUIRES(m) { ++n; }
};
struct Slots {
    TCallGate<int> gate;
    int slot OSTREL_GUARDED_BY(gate.lock()) = 0;
};
)";

struct Case {
    const char* name;
    const char* body;
    bool compiles;
};

// A refused snippet and its accepted twin differ mainly in whether the lock is held, so a refusal
// can be put down to the annotation and not to the rest of the code.
const Case kCases[] = {
    {"guarded write under the guard", "void f(Counter& c) { CGuard g(c.m); ++c.n; }", true},
    {"guarded write without the lock", "void f(Counter& c) { ++c.n; }", false},
    {"guarded read without the lock", "int f(Counter& c) { return c.n; }", false},
    {"required lock held", "void f(Counter& c) { CGuard g(c.m); c.bumpLocked(); }", true},
    {"required lock missing", "void f(Counter& c) { c.bumpLocked(); }", false},
    {"lock left held at return", "void f(Counter& c) { c.m.enter(); }", false},
    {"enter and leave by hand", "void f(Counter& c) { c.m.enter(); ++c.n; c.m.leave(); }", true},
    {"try-enter tested", "void f(Counter& c) { if (c.m.tryEnter()) { ++c.n; c.m.leave(); } }", true},
    {"condition wait under its mutex", "void f(Counter& c) { CGuard g(c.m); while (c.n == 0) c.ready.wait(c.m); }", true},
    {"condition wait without the mutex", "void f(Counter& c) { c.ready.wait(c.m); }", false},
    {"gate state under the gate lock", "void f(Slots& s) { CGuard g(s.gate.lock()); s.slot = 1; s.gate.waitIdle(1); }", true},
    {"gate state without the gate lock", "void f(Slots& s) { s.slot = 1; }", false},
    {"gate wait without the gate lock", "void f(Slots& s) { s.gate.waitIdle(1); }", false},
    {"gate call without the gate lock", "void f(Slots& s) { s.gate.callUnlocked(1, [] {}); }", false},
};

} // namespace

TEST(ThreadAnnotations, ClangAnalysisAcceptsAndRefusesAsAnnotated) {
    if (!haveTool("clang++")) GTEST_SKIP() << "clang++ not installed";
    const std::string dir = makeTempDir("corvalent-tsa-");
    ASSERT_FALSE(dir.empty());
    int index = 0;
    for (const Case& c : kCases) {
        const std::string file = dir + "/case" + std::to_string(index++) + ".cpp";
        {
            // The inner scope closes the stream, and so flushes the file, before clang reads it.
            std::ofstream out(file);
            out << kPrelude << c.body << "\n";
        }
        int code = -1;
        // The analysis needs no code generation, hence -fsyntax-only. After 60 seconds timeout
        // ends a hung compiler, and kills it 5 seconds later if it is still there. Diagnostics go
        // to stderr, so 2>&1 brings them into the output searched below.
        const std::string output =
            runExit("timeout -k 5 60 clang++ -std=c++17 -fsyntax-only -Wthread-safety -Werror=thread-safety -I'" +
                        platformInclude() + "' '" + file + "' 2>&1",
                    &code);
        if (c.compiles) {
            EXPECT_EQ(code, 0) << c.name << "\n" << output;
        } else {
            EXPECT_NE(code, 0) << c.name << ": compiled";
            // A failing exit code alone proves little: a missing header or a typo in the snippet
            // fails too. The flag name in the diagnostic shows that the lock analysis was what
            // refused it.
            EXPECT_NE(output.find("-Wthread-safety"), std::string::npos) << c.name << "\n" << output;
        }
    }
    // The error_code overload does not throw, so a directory that cannot be removed does not fail
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
