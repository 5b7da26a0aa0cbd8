// Base-library locks, bound callables, the signal table and the periodic timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Ostrel/Function.h"
#include "Ostrel/Mutex.h"
#include "Ostrel/Signal.h"
#include "Ostrel/Timer.h"
#include "support/Latch.h"

using namespace Norvi::Ostrel;
using namespace std::chrono_literals;

namespace {

using Gate = corvalent_test::Latch;

// Polls until pred holds or the bound passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 3s) {
    // The deadline is fixed once, on the steady clock, so a change of the system time can't
    // shorten or stretch the wait. Because pred is tried before the clock is looked at, a
    // condition that already holds returns true even with a bound of zero.
    auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs fn on its own thread; a call that does not return in time is a deadlock and ends the run.
void mustFinish(const std::function<void()>& fn, const char* what, std::chrono::milliseconds bound = 5s) {
    // The promise, fn and the thread's lambda all rely on this stack frame. That works because the
    // function leaves in just two ways: after the join, or by ending the process.
    std::promise<void> done;
    auto f = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    if (f.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not return\n", what);
        // A test failure would not do here: the stuck thread can't be joined, and it still uses
        // references into this frame. Aborting also names the blocked call in the log instead of
        // leaving the run hanging.
        std::abort();
    }
    t.join();
}

int twice(int v) { return 2 * v; }
int thrice(int v) { return 3 * v; }
// The context is read through the pointer on each call, so a later change to the pointed-to int
// shows in the result.
int addContext(void* ctx, int v) { return *static_cast<int*>(ctx) + v; }

// add and sub share one signature, so two callables can differ in the method alone. peek is const
// and can therefore be bound through a pointer to a const object.
struct Target {
    int base = 0;
    int add(int v) { return base + v; }
    int sub(int v) { return base - v; }
    int peek(int v) const { return base * v; }
};

} // namespace

// ---------------------------------------------------------------- locks

TEST(PlatformMutex, GuardsKeepCountsExact) {
    CMutex plain;
    CRecursiveMutex recursive;
    long a = 0, b = 0;  // not atomic on purpose: the locks must order the writes
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                {
                    CGuard g(plain);
                    ++a;
                }
                // Both guards live to the end of the loop body and go in reverse order, so the
                // lock becomes free for other threads when outer is destroyed, not when inner is.
                CRecursiveGuard outer(recursive);
                CRecursiveGuard inner(recursive);  // same thread enters again
                ++b;
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads times 5000 rounds gives 20000. A lost update from two unordered increments would
    // leave the sum lower.
    EXPECT_EQ(a, 20000);
    EXPECT_EQ(b, 20000);
}

TEST(PlatformMutex, HeldLockRefusesOtherThreadsUntilFullyLeft) {
    CMutex plain;
    CRecursiveMutex recursive;
    // The attempt has to come from a second thread, since the holder of a recursive lock is let in
    // again. A successful attempt is undone on that same thread, and the join before the return
    // makes got readable without a lock of its own.
    auto otherThreadGets = [](auto& m) {
        bool got = false;
        std::thread([&] {
            if (m.tryEnter()) {
                got = true;
                m.leave();
            }
        }).join();
        return got;
    };
    plain.enter();
    EXPECT_FALSE(otherThreadGets(plain));
    plain.leave();
    EXPECT_TRUE(otherThreadGets(plain));

    recursive.enter();
    // This makes two entries, so two leaves are needed. After the first leave the other thread
    // must still be refused, and after the second it must get in.
    EXPECT_TRUE(recursive.tryEnter()) << "the holder may enter again";
    recursive.leave();
    EXPECT_FALSE(otherThreadGets(recursive)) << "still held once";
    recursive.leave();
    EXPECT_TRUE(otherThreadGets(recursive));
}

// The standard lock_guard, unique_lock and condition_variable_any work through lock() and
// unlock(), so this also checks that CMutex offers those names beside enter() and leave().
TEST(PlatformMutex, WorksWithConditionVariableAny) {
    CMutex m;
    std::condition_variable_any cv;
    bool ready = false;
    std::thread t([&] {
        std::lock_guard<CMutex> g(m);
        ready = true;
        cv.notify_all();
    });
    {
        // The thread may set ready before or after the wait begins; the predicate covers both
        // orders, as ready changes only under m. The inner block frees m before the join, because
        // after a timed-out wait the thread could still need m to finish.
        std::unique_lock<CMutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return ready; }));
    }
    t.join();
}

// ---------------------------------------------------------------- callables

TEST(PlatformFunction, CallsEachKindOfTarget) {
    Target obj{10};
    const Target cobj{4};
    int ctx = 100;
    TFunction1<int, int> plain(&twice);
    TFunction1<int, int> member(&obj, &Target::add);
    TFunction1<int, int> constMember(&cobj, &Target::peek);
    auto context = TFunction1<int, int>::withContext(&addContext, &ctx);
    EXPECT_EQ(plain(21), 42);
    EXPECT_EQ(member(5), 15);
    EXPECT_EQ(constMember(3), 12);
    EXPECT_EQ(context(1), 101);
    // The sources change after binding: 20 + 5 gives 25 and 200 + 1 gives 201. A callable that had
    // copied the object or the context value would still answer 15 and 101.
    obj.base = 20;
    ctx = 200;
    EXPECT_EQ(member(5), 25) << "bound to the object, not a copy";
    EXPECT_EQ(context(1), 201);

    // The unary plus turns the captureless lambda into a plain function pointer. Each argument
    // lands in its own decimal digit, so any swap changes the number: 1000 + 200 + 30 + 4.
    TFunction4<long, int, int, int, int> four(+[](int a, int b, int c, int d) -> long { return a * 1000 + b * 100 + c * 10 + d; });
    EXPECT_EQ(four(1, 2, 3, 4), 1234) << "arguments in order";
}

TEST(PlatformFunction, EmptyCallablesAreEmptyAndCallHarmlessly) {
    Target obj;
    // One missing half is enough to make a callable empty: a null function, a null object with a
    // valid method, a valid object with a null method, or a null function with a valid context.
    // Each must behave like the default-constructed one.
    std::vector<TFunction1<int, int>> empties = {
        TFunction1<int, int>(),
        TFunction1<int, int>(static_cast<int (*)(int)>(nullptr)),
        TFunction1<int, int>(static_cast<Target*>(nullptr), &Target::add),
        TFunction1<int, int>(&obj, static_cast<int (Target::*)(int)>(nullptr)),
        TFunction1<int, int>::withContext(nullptr, &obj),
    };
    for (size_t i = 0; i < empties.size(); ++i) {
        EXPECT_TRUE(empties[i].empty()) << i;
        EXPECT_FALSE(static_cast<bool>(empties[i])) << i;
        EXPECT_EQ(empties[i](7), 0) << i;
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma inside the template brackets.
        EXPECT_TRUE((empties[i] == TFunction1<int, int>())) << i;
    }
    TFunction1<void, int> voidEmpty;
    voidEmpty(1);  // no call, no crash
    TFunction1<int, int> f(&twice);
    ASSERT_FALSE(f.empty());
    f.clear();
    EXPECT_TRUE(f.empty());
}

TEST(PlatformFunction, EqualityFollowsTheBoundTarget) {
    using F = TFunction1<int, int>;
    // x and y hold equal values, as do c1 and c2, so the rows that expect inequality pass only if
    // the address is compared rather than the content.
    Target x, y;
    const Target cx{};
    int c1 = 0, c2 = 0;
    struct Case {
        F a, b;
        bool equal;
        const char* what;
    } cases[] = {
        {F(&twice), F(&twice), true, "same plain function"},
        {F(&twice), F(&thrice), false, "different plain functions"},
        {F(&x, &Target::add), F(&x, &Target::add), true, "same object and method"},
        {F(&x, &Target::add), F(&x, &Target::sub), false, "same object, other method"},
        {F(&x, &Target::add), F(&y, &Target::add), false, "other object, same method"},
        {F(&cx, &Target::peek), F(&cx, &Target::peek), true, "const method"},
        {F::withContext(&addContext, &c1), F::withContext(&addContext, &c1), true, "same context"},
        {F::withContext(&addContext, &c1), F::withContext(&addContext, &c2), false, "other context"},
        {F(&twice), F(), false, "bound against empty"},
        {F(), F(), true, "both empty"},
    };
    // Each row is checked in both directions and through both operators, so == and != can't drift
    // apart. The copy check also covers the rows whose callable is empty.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (symmetric)";
        F copy = c.a;
        EXPECT_TRUE(copy == c.a) << c.what << " (a copy equals its source)";
    }
}

// ---------------------------------------------------------------- signal

namespace {

// Records which callable was called, in order.
struct Recorder {
    // The log is shared by a group of recorders and gives the order of calls across them, while
    // args belongs to one recorder and shows what it was passed.
    std::vector<int>* log = nullptr;
    int id = 0;
    std::vector<std::pair<int, int>> args;
    void on(int a, int b) {
        log->push_back(id);
        args.emplace_back(a, b);
    }
    // Every call builds a new callable bound to this object. Tests can attach one and detach
    // another because the two compare equal, provided the recorder stays at the same address.
    TSignal2<int, int>::Proc proc() { return TSignal2<int, int>::Proc(this, &Recorder::on); }
};

// Each recorder holds a pointer to the log in this struct, and callables hold pointers to the
// recorders. The vector is therefore sized once and must not grow, and a copied struct would still
// write to the log of its source.
struct Recorders {
    std::vector<int> log;
    std::vector<Recorder> r;
    explicit Recorders(int n) : r(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) r[i].log = &log, r[i].id = i;
    }
    std::vector<int> emit(TSignal2<int, int>& s) {
        // Only the shared log starts afresh with each emit; the args of the single recorders keep
        // growing.
        log.clear();
        s.emit(1, 2);
        return log;
    }
};

} // namespace

TEST(PlatformSignal, AttachPlacesCallablesAndEmitCallsInSlotOrder) {
    TSignal2<int, int> sig(8);
    Recorders rec(8);
    auto& r = rec.r;
    // A successful attach returns how many callables are attached afterwards, not the slot it
    // used. The two part ways below, where the third attached callable sits in slot 1.
    EXPECT_EQ(sig.attach(r[0].proc()), 1);
    EXPECT_EQ(sig.attach(r[1].proc()), 2);
    EXPECT_EQ(sig.attach(r[2].proc()), 3);
    EXPECT_EQ(rec.emit(sig), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(r[0].args, (std::vector<std::pair<int, int>>{{1, 2}})) << "arguments passed through";

    EXPECT_EQ(sig.detach(r[1].proc()), 2) << "number still attached";
    EXPECT_EQ(sig.attach(r[3].proc()), 3) << "first free slot is the one left by r1";
    EXPECT_EQ(rec.emit(sig), (std::vector<int>{0, 3, 2}));

    // Slots 0, 1 and 2 are in use, so slot 6 leaves a gap at 3..5. The result is 4, the new count.
    EXPECT_EQ(sig.attachAt(r[4].proc(), 6), 4);
    EXPECT_EQ(sig.attachAtEnd(r[5].proc()), 5) << "behind the last used slot (6), so slot 7";
    EXPECT_EQ(rec.emit(sig), (std::vector<int>{0, 3, 2, 4, 5}));
    EXPECT_EQ(sig.attachAtEnd(r[6].proc()), kSignalFull) << "nothing behind slot 7, though 3..5 are free";
    EXPECT_EQ(sig.attachAt(r[6].proc(), 6), kSignalFull) << "slot taken";
    EXPECT_EQ(sig.attachAt(r[6].proc(), 8), kSignalFull) << "slot out of range";
    EXPECT_EQ(sig.attach(r[6].proc()), 6) << "first free slot is 3";
    // The table now reads slot 0: r0, 1: r3, 2: r2, 3: r6, 6: r4, 7: r5. The emit follows that
    // order, although r6 was attached last.
    EXPECT_EQ(rec.emit(sig), (std::vector<int>{0, 3, 2, 6, 4, 5}));
    EXPECT_EQ(sig.count(), 6);
    EXPECT_TRUE(sig.isAttached(r[4].proc()));
    EXPECT_FALSE(sig.isAttached(r[1].proc()));
}

TEST(PlatformSignal, RefusalCodes) {
    TSignal2<int, int> sig(4);
    Recorders rec(2);
    TSignal2<int, int>::Proc empty;
    EXPECT_EQ(sig.attach(empty), kSignalEmpty);
    EXPECT_EQ(sig.attachAtEnd(empty), kSignalEmpty);
    EXPECT_EQ(sig.attachAt(empty, 0), kSignalEmpty);
    EXPECT_EQ(sig.count(), 0) << "an empty callable takes no slot";
    EXPECT_EQ(sig.detach(empty), kSignalEmpty);

    EXPECT_EQ(sig.attach(rec.r[0].proc()), 1);
    EXPECT_EQ(sig.attach(rec.r[0].proc()), kSignalExists);
    // Slot 3 is free, so the refusal comes from the callable being attached already, in slot 0.
    EXPECT_EQ(sig.attachAt(rec.r[0].proc(), 3), kSignalExists) << "one callable, one slot";
    EXPECT_EQ(sig.detach(rec.r[1].proc()), kSignalNotFound);
    EXPECT_EQ(kSignalNotFound, -1);
    // Zero is a success here: it says the table is now empty. Callers must test for a negative
    // result to detect failure, which is why the value of kSignalNotFound is pinned above.
    EXPECT_EQ(sig.detach(rec.r[0].proc()), 0);
    EXPECT_EQ(sig.detach(rec.r[0].proc()), kSignalNotFound) << "detached twice";
    EXPECT_TRUE(rec.emit(sig).empty());
}

TEST(PlatformSignal, FullTableOf256RefusesThe257th) {
    TSignal2<int, int> sig(256);
    ASSERT_EQ(sig.slotCount(), 256);
    std::vector<int> calls(257, 0);
    auto bump = +[](void* ctx, int, int) { ++*static_cast<int*>(ctx); };
    // One function with 257 different context addresses gives 257 distinct callables. The counters
    // are sized up front so that those addresses stay valid.
    auto proc = [&](int i) { return TSignal2<int, int>::Proc::withContext(bump, &calls[static_cast<size_t>(i)]); };
    for (int i = 0; i < 256; ++i) ASSERT_EQ(sig.attach(proc(i)), i + 1);
    EXPECT_EQ(sig.attach(proc(256)), kSignalFull);
    EXPECT_EQ(sig.attachAtEnd(proc(256)), kSignalFull);
    EXPECT_EQ(sig.count(), 256);
    sig.emit(0, 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)], 1) << i;
    EXPECT_EQ(calls[256], 0);

    // Only slot 100 is free after this, so the newcomer brings the count back to 256. In the
    // second emit counter 100 stays at 1 and counter 256 gets its first call.
    EXPECT_EQ(sig.detach(proc(100)), 255);
    EXPECT_EQ(sig.attach(proc(256)), 256) << "a freed slot takes a newcomer";
    sig.emit(0, 0);
    EXPECT_EQ(calls[100], 1);
    EXPECT_EQ(calls[256], 1);
}

namespace {

// A callable that blocks inside its call until released.
struct Blocker {
    // entered tells the test that the call is running, and release keeps it running until the test
    // has made its checks.
    Gate entered;
    Gate release;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    void on(int, int) {
        // The count goes up before entered opens and returned is set last, so a test woken by
        // entered already sees the call counted, and returned stays false for as long as the call
        // is held.
        ++calls;
        entered.open();
        release.wait();
        returned = true;
    }
    TSignal2<int, int>::Proc proc() { return TSignal2<int, int>::Proc(this, &Blocker::on); }
};

} // namespace

TEST(PlatformSignal, DetachWaitsForACallInFlightOnAnotherThread) {
    TSignal2<int, int> sig;
    Blocker b;
    ASSERT_EQ(sig.attach(b.proc()), 1);
    // The emit needs its own thread, as it can't come back before the test opens release.
    std::thread emitter([&] { sig.emit(1, 1); });
    ASSERT_TRUE(b.entered.wait());

    std::atomic<bool> sawReturned{false};
    auto detached = std::async(std::launch::async, [&] {
        int rc = sig.detach(b.proc());
        // The flag is read on the detaching thread directly after detach comes back. Reading it
        // later from the test thread could hide a detach that returned too early.
        sawReturned = b.returned.load();
        return rc;
    });
    // A detach that doesn't wait would be ready within this time. The gate has to stay shut until
    // the check is done, or a correct detach could finish as well.
    EXPECT_EQ(detached.wait_for(50ms), std::future_status::timeout) << "detach returned while the call ran";
    b.release.open();
    EXPECT_EQ(detached.get(), 0);
    EXPECT_TRUE(sawReturned) << "the call had returned before detach did";
    emitter.join();

    sig.emit(2, 2);
    EXPECT_EQ(b.calls, 1) << "not called once detached";
}

TEST(PlatformSignal, DetachOfOtherCallableDoesNotWaitForTheBlockedOne) {
    TSignal2<int, int> sig;
    Blocker b;
    Recorders rec(1);
    ASSERT_EQ(sig.attach(b.proc()), 1);
    ASSERT_EQ(sig.attach(rec.r[0].proc()), 2);
    std::thread emitter([&] { sig.emit(1, 1); });
    ASSERT_TRUE(b.entered.wait());
    // 99 can't be a result with two callables attached, so a detach that never stored its result
    // would show.
    int rc = 99;
    mustFinish([&] { rc = sig.detach(rec.r[0].proc()); }, "detach of an idle callable");
    EXPECT_EQ(rc, 1);
    b.release.open();
    emitter.join();
    // The emit is held in slot 0 while slot 1 is emptied. An empty log shows that emit looks at
    // each slot when it reaches it instead of working from a copy of the table made at the start.
    EXPECT_TRUE(rec.log.empty()) << "detached before the emit reached it";
}

TEST(PlatformSignal, DetachFromInsideTheCallableDoesNotWait) {
    TSignal2<int, int> sig;
    // The callable removes itself during its own call. Waiting for the call in flight would mean
    // waiting for itself, so detach has to notice that it runs inside that call; mustFinish ends
    // the run if it hangs.
    struct Self {
        TSignal2<int, int>* sig;
        int calls = 0;
        int rc = 99;
        void on(int, int) {
            ++calls;
            rc = sig->detach(TSignal2<int, int>::Proc(this, &Self::on));
        }
    } self{&sig};
    Recorders rec(1);
    ASSERT_EQ(sig.attach(TSignal2<int, int>::Proc(&self, &Self::on)), 1);
    ASSERT_EQ(sig.attach(rec.r[0].proc()), 2);
    mustFinish([&] { sig.emit(1, 1); }, "emit whose callable detaches itself");
    // One callable, the recorder in the next slot, is left after the self-detach.
    EXPECT_EQ(self.rc, 1);
    EXPECT_EQ(rec.log, (std::vector<int>{0})) << "the rest of the table still called";
    sig.emit(1, 1);
    EXPECT_EQ(self.calls, 1);
}

TEST(PlatformSignal, ConcurrentEmitAttachDetach) {
    TSignal2<int, int> sig(16);
    // emit passes 1 as the first argument, so each call raises the bound counter by one. It is
    // atomic because several emitters may be inside the same callable at once.
    auto add = +[](void* ctx, int a, int) { static_cast<std::atomic<long>*>(ctx)->fetch_add(a); };
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 3; ++t)
        emitters.emplace_back([&] {
            while (!stop) sig.emit(1, 0);
        });
    std::vector<std::atomic<long>> counters(8);
    for (int round = 0; round < 300; ++round) {
        // The eight counters are reused in turn, round 8 taking counter 0 again, so a call that
        // outlives its detach would show up as a change in a counter.
        auto p = TSignal2<int, int>::Proc::withContext(add, &counters[static_cast<size_t>(round % 8)]);
        ASSERT_GT(sig.attach(p), 0);
        ASSERT_GE(sig.detach(p), 0);
        // Once detach has returned nothing calls it: its counter stays put.
        long after = counters[static_cast<size_t>(round % 8)].load();
        // Yielding gives the emitters a chance to run between the two reads, so that a late call
        // has time to be seen.
        std::this_thread::yield();
        EXPECT_EQ(counters[static_cast<size_t>(round % 8)].load(), after);
    }
    stop = true;
    for (auto& t : emitters) t.join();
    EXPECT_EQ(sig.count(), 0);
}

// ---------------------------------------------------------------- timer

namespace {

struct TimerProbe {
    std::atomic<int> calls{0};
    std::atomic<unsigned long> lastParam{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    void on(unsigned long p) {
        // The parameter and the thread id are stored before calls goes up, so a test that has
        // polled calls to some number finds both recorded for that call.
        lastParam = p;
        {
            // std::set has no protection of its own, so tests that read it while the timer may
            // still run take this mutex too.
            std::lock_guard<std::mutex> g(mutex);
            threads.insert(std::this_thread::get_id());
        }
        ++calls;
    }
    CTimer::Proc proc() { return CTimer::Proc(this, &TimerProbe::on); }
};

} // namespace

TEST(PlatformTimer, CallsPeriodicallyWithTheParameterUntilStopped) {
    CTimer timer("periodic");
    EXPECT_EQ(timer.name(), "periodic");
    TimerProbe probe;
    EXPECT_FALSE(timer.isStarted());
    // The numbers are the first delay, the period and the parameter handed to each call.
    ASSERT_TRUE(timer.start(probe.proc(), 0, 2, 77));
    EXPECT_TRUE(timer.isStarted());
    // A refused start must leave the running one untouched; the parameter check below still
    // expects 77 and not 78.
    EXPECT_FALSE(timer.start(probe.proc(), 0, 2, 78)) << "already started";
    ASSERT_TRUE(eventually([&] { return probe.calls >= 5; }));
    EXPECT_EQ(probe.lastParam, 77u);
    {
        std::lock_guard<std::mutex> g(probe.mutex);
        EXPECT_EQ(probe.threads.size(), 1u);
        EXPECT_EQ(probe.threads.count(std::this_thread::get_id()), 0u) << "called on the timer's thread";
    }
    EXPECT_TRUE(timer.stopAndWait());
    EXPECT_FALSE(timer.isStarted());
    // The count is read after the stop has returned, so it is final, and any growth during the
    // sleep would be a late call.
    int n = probe.calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.calls, n) << "no call after stopAndWait returned";
    EXPECT_TRUE(timer.stopAndWait()) << "stopping a stopped timer is harmless";
}

TEST(PlatformTimer, OneShotAndRefusals) {
    CTimer timer("once");
    TimerProbe probe;
    EXPECT_FALSE(timer.start(CTimer::Proc(), 0, 1)) << "empty callable";
    EXPECT_FALSE(timer.isStarted());
    // A period of 0 asks for a single call after the first delay.
    ASSERT_TRUE(timer.start(probe.proc(), 1, 0, 5));
    ASSERT_TRUE(eventually([&] { return !timer.isStarted(); })) << "a one-shot timer ends by itself";
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(probe.calls, 1);
    // No stop was needed in between: a one-shot timer that has run out accepts a new start, here
    // with no delay and another parameter.
    ASSERT_TRUE(timer.start(probe.proc(), 0, 0, 6)) << "startable again after it ended";
    ASSERT_TRUE(eventually([&] { return probe.calls == 2; }));
    EXPECT_EQ(probe.lastParam, 6u);
}

TEST(PlatformTimer, StopDuringTheDelayReturnsAtOnce) {
    CTimer timer("late");
    TimerProbe probe;
    // The first delay is far longer than the test may take, so stopAndWait has to cut the wait
    // short. With no call made, the probe must still be at zero.
    ASSERT_TRUE(timer.start(probe.proc(), 60000, 1));
    auto t0 = std::chrono::steady_clock::now();
    mustFinish([&] { timer.stopAndWait(); }, "stopAndWait during the first delay");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(probe.calls, 0);
}

TEST(PlatformTimer, StopAndWaitWaitsForTheCallInFlight) {
    CTimer timer("busy");
    Gate entered, release;
    std::atomic<int> inside{0}, calls{0};
    std::atomic<bool> stopped{false}, lateCall{false};
    // A captureless lambda reaches the test's locals only through its context pointer, so their
    // addresses are bundled here. The locals have to outlive the timer's last call.
    struct Ctx {
        Gate *entered, *release;
        std::atomic<int>*inside, *calls;
        std::atomic<bool>*stopped, *lateCall;
    } ctx{&entered, &release, &inside, &calls, &stopped, &lateCall};
    auto proc = CTimer::Proc::withContext(
        +[](void* p, unsigned long) {
            auto* c = static_cast<Ctx*>(p);
            // stopped is set only after stopAndWait has returned, so a call that finds it set on
            // entry began too late.
            if (*c->stopped) *c->lateCall = true;
            ++*c->inside;
            ++*c->calls;
            c->entered->open();
            c->release->wait();
            --*c->inside;
        },
        &ctx);
    ASSERT_TRUE(timer.start(proc, 0, 1));
    ASSERT_TRUE(entered.wait());
    auto stop = std::async(std::launch::async, [&] {
        timer.stopAndWait();
        // inside is 1 while the callback is held at the gate and drops to 0 as its last step.
        // Reading it straight after the stop shows whether the callback was still running.
        int stillInside = inside.load();
        stopped = true;
        return stillInside;
    });
    EXPECT_EQ(stop.wait_for(50ms), std::future_status::timeout) << "returned while the callback ran";
    release.open();
    EXPECT_EQ(stop.get(), 0) << "the callback had returned";
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lateCall) << "a call started after stopAndWait returned";
    EXPECT_EQ(calls, 1);
}

TEST(PlatformTimer, StopFromInsideTheCallbackThenRestart) {
    CTimer timer("self-stop");
    struct Ctx {
        CTimer* timer;
        std::atomic<int> calls{0};
        std::atomic<bool> stopRc{false};
    } ctx{&timer};
    auto proc = CTimer::Proc::withContext(
        +[](void* p, unsigned long) {
            auto* c = static_cast<Ctx*>(p);
            // The increment yields 3 in exactly one call, so the timer is stopped once. The stop
            // comes from the timer's own callback and must not wait for that callback to end.
            if (++c->calls == 3) c->stopRc = c->timer->stopAndWait();
        },
        &ctx);
    ASSERT_TRUE(timer.start(proc, 0, 1));
    ASSERT_TRUE(eventually([&] { return ctx.calls >= 3; }));
    // calls reaches 3 before the stop is made, so the stopped state needs a poll of its own. The
    // sleep after it leaves time for stopRc to be stored and for any fourth call to appear.
    ASSERT_TRUE(eventually([&] { return !timer.isStarted(); }));
    std::this_thread::sleep_for(15ms);
    EXPECT_TRUE(ctx.stopRc);
    EXPECT_EQ(ctx.calls, 3) << "the loop ended after the stopping call";

    // Restart from outside after the self-stop.
    TimerProbe probe;
    ASSERT_TRUE(timer.start(probe.proc(), 0, 1, 9));
    ASSERT_TRUE(eventually([&] { return probe.calls >= 3; }));
    EXPECT_EQ(probe.lastParam, 9u);
    timer.stopAndWait();
    EXPECT_EQ(ctx.calls, 3);
}

TEST(PlatformTimer, RestartAfterStopUsesTheNewCallable) {
    CTimer timer("restart");
    TimerProbe first, second;
    ASSERT_TRUE(timer.start(first.proc(), 0, 1, 1));
    ASSERT_TRUE(eventually([&] { return first.calls >= 2; }));
    timer.stopAndWait();
    // The first callable's count is final once the stop has returned, so it must be unchanged
    // after the second one has run.
    int n = first.calls;
    ASSERT_TRUE(timer.start(second.proc(), 0, 1, 2));
    EXPECT_TRUE(timer.isStarted());
    ASSERT_TRUE(eventually([&] { return second.calls >= 3; }));
    timer.stopAndWait();
    EXPECT_EQ(first.calls, n);
    EXPECT_EQ(second.lastParam, 2u);
}

TEST(PlatformTimer, RestartFromInsideTheCallbackLeavesOneLoop) {
    // The probe is declared outside the block so that it outlives the timer that calls it, and so
    // that its count can be read after the timer is gone.
    TimerProbe probe;
    {
        CTimer timer("rearm");
        struct Ctx {
            CTimer* timer;
            TimerProbe* probe;
            std::atomic<int> calls{0};
            std::atomic<bool> rearmed{false};
        } ctx{&timer, &probe};
        auto proc = CTimer::Proc::withContext(
            +[](void* p, unsigned long) {
                auto* c = static_cast<Ctx*>(p);
                if (++c->calls == 2) {
                    c->timer->stopAndWait();
                    // The new start is made while the old callback is still on the stack. It must
                    // succeed, and the loop that made this call must not go on beside the new one.
                    c->rearmed = c->timer->start(c->probe->proc(), 0, 1, 3);
                }
            },
            &ctx);
        ASSERT_TRUE(timer.start(proc, 0, 1));
        // Twenty calls give a second loop, if there were one, time to record its own thread id in
        // the probe.
        ASSERT_TRUE(eventually([&] { return probe.calls >= 20; }));
        EXPECT_TRUE(ctx.rearmed);
        EXPECT_EQ(ctx.calls, 2) << "the first callable is no longer called";
        // Declared last in the block, this guard is released before the timer's destructor runs.
        // Otherwise the destructor could wait for a callback that is itself waiting for this
        // mutex.
        std::lock_guard<std::mutex> g(probe.mutex);
        EXPECT_EQ(probe.threads.size(), 1u) << "the new callable runs on one timer loop";
    }  // the destructor stops and waits for every thread of the timer
    int n = probe.calls;
    std::this_thread::sleep_for(15ms);
    EXPECT_EQ(probe.calls, n);
}

TEST(PlatformTimer, DestructorStopsARunningTimer) {
    TimerProbe probe;
    {
        CTimer timer("scoped");
        ASSERT_TRUE(timer.start(probe.proc(), 0, 1));
        ASSERT_TRUE(eventually([&] { return probe.calls >= 2; }));
    }
    int n = probe.calls;
    std::this_thread::sleep_for(15ms);
    EXPECT_EQ(probe.calls, n);
}

// The manual mode runs no loop thread: only fireForTest calls, on the caller's
// thread, the started timers of the name given.
TEST(PlatformTimer, ManualModeFiresByNameOnTheCallersThread) {
    TimerProbe a, b;
    // The mode is static and so shared by all timers of the process. It is set before the timers
    // start and put back at the end, so that later tests get their loop thread again.
    CTimer::setManualForTest(true);
    {
        // idle has the same name as ta but is never started, which shows that fireForTest picks by
        // name and by started state.
        CTimer ta("manual_a"), tb("manual_b"), idle("manual_a");
        ASSERT_TRUE(ta.start(a.proc(), 0, 1, 7));
        ASSERT_TRUE(tb.start(b.proc(), 0, 1, 9));
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(a.calls, 0);
        // The result is the number of timers called, here ta alone.
        EXPECT_EQ(CTimer::fireForTest("manual_a"), 1) << "the unstarted timer of that name is not called";
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.lastParam, 7u);
        EXPECT_EQ(b.calls, 0);
        EXPECT_EQ(a.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        ASSERT_TRUE(ta.stopAndWait());
        // ta still exists but is stopped, so nothing of that name is left to call, while tb goes
        // on answering to its own name.
        EXPECT_EQ(CTimer::fireForTest("manual_a"), 0);
        EXPECT_EQ(CTimer::fireForTest("manual_b"), 1);
        EXPECT_EQ(CTimer::fireForTest(nullptr), 0);
    }
    // tb was still started when the block ended, so a result of 0 here comes from its destruction
    // and not from an earlier stop.
    EXPECT_EQ(CTimer::fireForTest("manual_b"), 0) << "destroyed timers leave the registry";
    CTimer::setManualForTest(false);
}
