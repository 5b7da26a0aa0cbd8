// The call gate: no call of a callable runs once its detach has returned, a
// callable may detach itself, and detach waits only for its own callable.
// Run under TSan and ASan: a call after detach touches freed state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Ostrel/CallGate.h"
#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "support/Latch.h"

using namespace Norvi::Ostrel;
using namespace std::chrono_literals;

namespace {

using Proc = TFunction1<void, int>;

// The smallest owner: one slot of a callable, reached only through the gate.
class Slot {
public:
    void attach(const Proc& p) {
        CGuard g(m_gate.lock());
        m_proc = p;
    }
    void detach(const Proc& p) {
        CGuard g(m_gate.lock());
        if (m_proc == p) m_proc.clear();
        m_gate.waitIdle(p);
    }
    void detachAll() {
        CGuard g(m_gate.lock());
        m_proc.clear();
        m_gate.waitAllIdle();
    }
    bool call(int v) {
        CGuard g(m_gate.lock());
        const Proc p = m_proc;
        if (p.empty()) return false;
        m_gate.callUnlocked(p, [&] { p(v); });
        return true;
    }

private:
    TCallGate<Proc> m_gate;
    Proc m_proc OSTREL_GUARDED_BY(m_gate.lock());
};

using Latch = corvalent_test::Latch;

// A callable that blocks inside its call until released.
struct Blocker {
    Latch entered, release;
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};
    void on(int) {
        ++calls;
        entered.open();
        release.wait();
        returned = true;
    }
    Proc proc() { return Proc(this, &Blocker::on); }
};

// Runs fn on its own thread; a call that does not return in time is a deadlock and ends the run.
void mustFinish(const std::function<void()>& fn, const char* what) {
    std::promise<void> done;
    auto f = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    if (f.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not return\n", what);
        std::abort();
    }
    t.join();
}

} // namespace

// Detach started while the call blocks: it must not return before the call has.
// The release comes once detach has returned or after a short grace: a gate that
// lets detach through returns at once and is seen with the call still running.
TEST(CallGate, DetachReturnsOnlyAfterTheCallInFlightOnAnotherThread) {
    Slot slot;
    Blocker b;
    slot.attach(b.proc());
    std::thread caller([&] { slot.call(1); });
    ASSERT_TRUE(b.entered.wait());

    std::atomic<bool> detachReturned{false};
    std::atomic<bool> callReturnedFirst{false};
    std::thread detacher([&] {
        slot.detach(b.proc());
        callReturnedFirst = b.returned.load();
        detachReturned = true;
    });
    for (int i = 0; i < 100 && !detachReturned.load(); ++i) std::this_thread::sleep_for(2ms);
    b.release.open();
    detacher.join();
    caller.join();
    EXPECT_TRUE(callReturnedFirst) << "detach returned while the call still ran";
    EXPECT_FALSE(slot.call(2));
    EXPECT_EQ(b.calls.load(), 1);
}

TEST(CallGate, CallableDetachingItselfDoesNotWaitForItsOwnCall) {
    Slot slot;
    struct Self {
        Slot* slot;
        int calls = 0;
        void on(int) {
            ++calls;
            slot->detach(Proc(this, &Self::on));
        }
    } self{&slot};
    slot.attach(Proc(&self, &Self::on));
    mustFinish([&] { EXPECT_TRUE(slot.call(1)); }, "a call whose callable detaches itself");
    EXPECT_FALSE(slot.call(2));
    EXPECT_EQ(self.calls, 1);
}

TEST(CallGate, WaitIdleWaitsOnlyForItsOwnKey) {
    TCallGate<int> gate;
    Latch entered, release;
    std::thread caller([&] {
        CGuard g(gate.lock());
        gate.callUnlocked(1, [&] {
            entered.open();
            release.wait();
        });
    });
    ASSERT_TRUE(entered.wait());
    mustFinish(
        [&] {
            CGuard g(gate.lock());
            gate.waitIdle(2);
        },
        "waitIdle of a key with no call");
    std::atomic<bool> allIdle{false};
    std::thread waiter([&] {
        CGuard g(gate.lock());
        gate.waitAllIdle();
        allIdle = true;
    });
    for (int i = 0; i < 50 && !allIdle.load(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(allIdle.load()) << "waitAllIdle returned while a call ran";
    release.open();
    waiter.join();
    caller.join();
    EXPECT_TRUE(allIdle.load());
}

TEST(CallGate, ThrowingCallLeavesTheLockHeldAndTheCallEnded) {
    TCallGate<int> gate;
    bool otherGot = true;
    {
        CGuard g(gate.lock());
        EXPECT_THROW(gate.callUnlocked(7, [] { throw std::runtime_error("call failed"); }), std::runtime_error);
        // The lock is held again: another thread cannot take it.
        std::thread([&] {
            otherGot = false;
            if (gate.lock().tryEnter()) {
                otherGot = true;
                gate.lock().leave();
            }
        }).join();
    }
    EXPECT_FALSE(otherGot);
    // The call no longer counts: waiting for its key from another thread returns.
    mustFinish(
        [&] {
            CGuard other(gate.lock());
            gate.waitIdle(7);
        },
        "waitIdle after a throwing call");
}

// Many callers against a detach that frees the callable's object right after it
// returns: a call let through after detach reads freed memory (ASan) or races
// with the delete (TSan).
TEST(CallGate, NothingReachesAnObjectFreedRightAfterDetach) {
    struct Target {
        int value = 42;
        std::atomic<long>* sum;
        void on(int) { sum->fetch_add(value, std::memory_order_relaxed); }
    };
    Slot slot;
    std::atomic<long> sum{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!stop.load()) slot.call(1);
        });
    for (int i = 0; i < 2000; ++i) {
        auto target = std::make_unique<Target>();
        target->sum = &sum;
        const Proc p(target.get(), &Target::on);
        slot.attach(p);
        std::this_thread::yield();
        if (i % 2) slot.detach(p);
        else slot.detachAll();
        target->value = -1;  // a late call would add this
        target.reset();
    }
    stop = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(sum.load() % 42, 0) << "a call ran after its detach";
}
