// The session timer on manual network-timer ticks: one shared one-second timer
// for every session timer, callbacks every N ticks counted across stops and
// restarts (at or past the period, so a shorter restart still fires), and no
// callback once stopTimer or destroy has returned, also while another thread
// ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Media/SessionTimer.h"
#include "support/LogCapture.h"

using namespace Norvi;
using namespace Norvi::Corvalent;
using corvalent_test::LogCapture;

namespace {

struct Timers : ::testing::Test {
    static void SetUpTestSuite() { Quorvane::CNTimer::setManualForTest(true); }
};

struct Recorder {
    std::vector<std::string>* calls;
    const char* name;
    int* tick;
    void fire() { calls->push_back(std::string(name) + "@" + std::to_string(*tick)); }
};

TEST_F(Timers, EveryTimerHangsOnOneSharedOneSecondTimer) {
    CSessionTimer* made[2] = {};
    std::thread a([&] { made[0] = CSessionTimer::create(); });
    std::thread b([&] { made[1] = CSessionTimer::create(); });
    a.join();
    b.join();
    ASSERT_TRUE(made[0] && made[1]);
    Quorvane::CNTimer* shared = CSessionTimer::sharedTimer();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->periodMicros(), 1000000u);
    CSessionTimer* third = CSessionTimer::create();
    EXPECT_EQ(CSessionTimer::sharedTimer(), shared);
    for (CSessionTimer* t : {made[0], made[1], third}) t->destroy();
}

TEST_F(Timers, CallbacksByScript) {
    // Script steps: "s<n><f|g|-> " start with period n and callback f, g or none;
    // "x" stop; "t<n>" n ticks.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"every fifth tick", {"s5f", "t15"}, {"f@5", "f@10", "f@15"}},
        {"a restart goes on counting", {"s5f", "t3", "x", "s5g", "t7"}, {"g@5", "g@10"}},
        {"a restart with a shorter period still fires", {"s5f", "t4", "x", "s2g", "t3"}, {"g@5", "g@7"}},
        {"ticks without a callback count and reset", {"s3-", "t2", "s3f", "t4"}, {"f@3", "f@6"}},
        {"a stopped timer is not called", {"s2f", "t1", "x", "t6"}, {}},
        {"a period of zero fires on every tick", {"s0f", "t2"}, {"f@1", "f@2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        int tick = 0;
        Recorder f{&calls, "f", &tick}, g{&calls, "g", &tick};
        CSessionTimer* t = CSessionTimer::create();
        ASSERT_NE(t, nullptr);
        LogCapture logs;
        for (const std::string& s : c.steps) {
            const int n = std::atoi(s.c_str() + 1);
            if (s[0] == 's') {
                const char which = s.back();
                CSessionTimer::Callback cb;
                if (which == 'f') cb = CSessionTimer::Callback(&f, &Recorder::fire);
                if (which == 'g') cb = CSessionTimer::Callback(&g, &Recorder::fire);
                EXPECT_EQ(t->startTimer(static_cast<unsigned>(n), cb), 0);
            } else if (s[0] == 'x') {
                EXPECT_EQ(t->stopTimer(), 0);
            } else {
                for (int i = 0; i < n; ++i) {
                    ++tick;
                    Quorvane::CNTimer::tickForTest();
                }
            }
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_GE(logs.countContaining("start time, second("), 1u);
        t->destroy();
        // Gone from the shared timer: later ticks reach nothing.
        Quorvane::CNTimer::tickForTest();
        EXPECT_EQ(calls, c.calls);
    }
}

// One owner per timer: it is freed as soon as stopTimer or destroy returns.
struct Owner {
    int calls = 0;
    void fire() { ++calls; }
};

TEST_F(Timers, NoCallbackAfterStopOrDestroyWhileAnotherThreadTicks) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) Quorvane::CNTimer::tickForTest();
    });
    for (int round = 0; round < 300; ++round) {
        CSessionTimer* t = CSessionTimer::create();
        ASSERT_NE(t, nullptr);
        auto* owner = new Owner;
        t->startTimer(1, CSessionTimer::Callback(owner, &Owner::fire));
        for (int spin = 0; spin < 20; ++spin) std::this_thread::yield();
        if (round % 2) {
            t->stopTimer();
            delete owner;  // a tick in flight has finished; none will call it again
            owner = new Owner;
            t->startTimer(2, CSessionTimer::Callback(owner, &Owner::fire));
        }
        t->destroy();
        delete owner;
    }
    done.store(true);
    ticker.join();
}

} // namespace
