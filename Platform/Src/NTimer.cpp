/*
 * Calls the handlers of started events at a fixed period, from one thread per timer or, in manual
 * mode, from tickForTest. A timer holds only weak pointers to the events' cores, so it does not
 * keep them alive. An event is called once it has been both pushed to a timer and started; the
 * started flag lives in the core under the core's own mutex.
 */
#include "Quorvane/NTimer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "NetHandlerCore.h"

namespace Norvi {
namespace Quorvane {

namespace {

// Read only in Create: switching it later neither starts nor stops the thread of an existing
// timer.
std::atomic<bool> g_manual{false};

// Every timer made, for the manual tick; never destroyed.
struct TimerList {
    std::mutex mutex;
    std::vector<CNTimer*> timers;
};
TimerList& timerList() {
    static TimerList* l = new TimerList;
    return *l;
}

} // namespace

struct CNTimer::Impl {
    uint64_t periodMicros = 1000000;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::vector<std::weak_ptr<NetHandlerCore>> events;
    std::thread thread;

    // One tick: the tick handler of every started event, each through its gate.
    int tick() {
        std::vector<std::shared_ptr<NetHandlerCore>> cores;
        {
            std::lock_guard<std::mutex> g(mutex);
            events.erase(std::remove_if(events.begin(), events.end(),
                                        [](const std::weak_ptr<NetHandlerCore>& w) { return w.expired(); }),
                         events.end());
            for (auto& w : events) {
                // The shared pointer keeps the core alive through this tick, after the timer's
                // lock is released.
                if (auto c = w.lock()) cores.push_back(std::move(c));
            }
        }
        int called = 0;
        for (auto& core : cores) {
            {
                std::lock_guard<std::mutex> g(core->mutex);
                // A Stop that comes after this check takes effect from the next tick.
                if (!core->timerStarted) continue;
            }
            CNetHandler* h = core->begin();
            // A null result means no call was opened, so end() is skipped too.
            if (!h) continue;
            static_cast<CNTimerEvent*>(h)->onTimer();
            ++called;
            core->end();
        }
        return called;
    }

    void run() {
        using clock = std::chrono::steady_clock;
        auto due = clock::now() + std::chrono::microseconds(periodMicros);
        std::unique_lock<std::mutex> g(mutex);
        while (!stop) {
            // True only when stop is set; reaching the due time returns false and leads to a tick.
            if (cv.wait_until(g, due, [this] { return stop; })) break;
            // Handlers run without the lock, so they can push or remove events on this timer.
            g.unlock();
            tick();
            g.lock();
            due += std::chrono::microseconds(periodMicros);
            const auto now = clock::now();
            // Adding to the old due time keeps the rhythm steady, but a late timer does not replay
            // every missed tick. With a period of 10 ms, a tick due at 100 and finished at 125
            // sets due to 125: one tick follows at once, the next at 135.
            if (due < now) due = now;
        }
    }
};

CNTimer* CNTimer::Create(uint64_t periodMicros) {
    CNTimer* t = new CNTimer;
    t->m_impl.reset(new Impl);
    // Periods below 1000 microseconds are raised to that, so 0 cannot make the thread spin.
    t->m_impl->periodMicros = std::max<uint64_t>(periodMicros, 1000);
    if (!g_manual.load()) t->m_impl->thread = std::thread(&Impl::run, t->m_impl.get());
    TimerList& l = timerList();
    std::lock_guard<std::mutex> g(l.mutex);
    l.timers.push_back(t);
    return t;
}

CNTimer::~CNTimer() {
    {
        TimerList& l = timerList();
        std::lock_guard<std::mutex> g(l.mutex);
        l.timers.erase(std::remove(l.timers.begin(), l.timers.end(), this), l.timers.end());
    }
    {
        std::lock_guard<std::mutex> g(m_impl->mutex);
        // Set under the mutex so the thread cannot miss it between testing stop and going to
        // sleep. The join then keeps Impl alive until the thread has left it.
        m_impl->stop = true;
    }
    m_impl->cv.notify_all();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

uint64_t CNTimer::periodMicros() const { return m_impl->periodMicros; }

int CNTimer::PushTimerEvent(CNTimerEvent* event) {
    if (!event) return -1;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    // Duplicates are not checked: an event pushed twice is called twice per tick, and one
    // RemoveTimerEvent drops both entries.
    m_impl->events.push_back(event->m_core);
    return 0;
}

int CNTimer::RemoveTimerEvent(CNTimerEvent* event) {
    if (!event) return -1;
    std::lock_guard<std::mutex> g(m_impl->mutex);
    auto& ev = m_impl->events;
    const size_t before = ev.size();
    ev.erase(std::remove_if(ev.begin(), ev.end(),
                            [event](const std::weak_ptr<NetHandlerCore>& w) {
                                auto c = w.lock();
                                return !c || c == event->m_core;
                            }),
             ev.end());
    return ev.size() < before ? 0 : -1;
}

void CNTimer::setManualForTest(bool manual) { g_manual.store(manual); }

int CNTimer::tickForTest() {
    std::vector<CNTimer*> timers;
    {
        TimerList& l = timerList();
        std::lock_guard<std::mutex> g(l.mutex);
        // Copied so that the list is not locked while handlers run; they may create timers.
        timers = l.timers;
    }
    int called = 0;
    for (CNTimer* t : timers) called += t->m_impl->tick();
    return called;
}

int CNTimerEvent::Start() {
    std::lock_guard<std::mutex> g(m_core->mutex);
    if (m_core->closing) return -1;
    m_core->timerStarted = true;
    return 0;
}

int CNTimerEvent::Stop() {
    std::lock_guard<std::mutex> g(m_core->mutex);
    // Does not wait for a handler that is already running.
    m_core->timerStarted = false;
    return 0;
}

bool CNTimerEvent::isStarted() const {
    std::lock_guard<std::mutex> g(m_core->mutex);
    return m_core->timerStarted;
}

int CNTimerEvent::onTimer() { return 0; }

} // namespace Quorvane
} // namespace Norvi
