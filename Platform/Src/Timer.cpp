#include "Ostrel/Timer.h"

#include <atomic>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace Norvi {
namespace Ostrel {

namespace {

std::atomic<bool> g_manual{false};

// Every live timer, for the manual firing hook; never destroyed, so timers in
// statics may still leave it at exit.
struct TimerRegistry {
    std::mutex mutex;
    std::set<CTimer*> timers;
};
TimerRegistry& registry() {
    static TimerRegistry* r = new TimerRegistry;
    return *r;
}

} // namespace

void CTimer::setManualForTest(bool manual) { g_manual.store(manual); }

int CTimer::fireForTest(const char* name) {
    std::vector<std::pair<Proc, unsigned long>> calls;
    {
        TimerRegistry& r = registry();
        std::lock_guard<std::mutex> g(r.mutex);
        for (CTimer* t : r.timers) {
            std::lock_guard<std::mutex> tg(t->m_mutex);
            if (t->m_started && name && t->m_name == name) calls.emplace_back(t->m_proc, t->m_param);
        }
    }
    for (auto& c : calls) c.first(c.second);
    return static_cast<int>(calls.size());
}

CTimer::CTimer(const char* name) : m_name(name ? name : "") {
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.timers.insert(this);
}

CTimer::~CTimer() {
    {
        TimerRegistry& r = registry();
        std::lock_guard<std::mutex> g(r.mutex);
        r.timers.erase(this);
    }
    stopAndWait();
}

// Joins every loop thread but the caller's own; the lock is let go meanwhile so they can end.
void CTimer::joinOldThreads(std::unique_lock<std::mutex>& g) {
    const std::thread::id self = std::this_thread::get_id();
    std::thread retired;
    if (m_retired.joinable() && m_retired.get_id() != self) retired = std::move(m_retired);
    std::thread current;
    if (m_thread.joinable() && m_thread.get_id() != self) current = std::move(m_thread);
    if (!retired.joinable() && !current.joinable()) return;
    g.unlock();
    if (retired.joinable()) retired.join();
    if (current.joinable()) current.join();
    g.lock();
}

bool CTimer::start(const Proc& proc, unsigned int delayMs, unsigned int periodMs, unsigned long param,
                   unsigned int /*timeoutMs*/) {
    if (proc.empty()) return false;
    std::unique_lock<std::mutex> g(m_mutex);
    if (m_started) return false;
    joinOldThreads(g);
    if (m_started) return false;
    if (m_thread.joinable()) {
        // Restarted from the callback of the loop that was just stopped: that loop
        // sees the new generation and ends when the callback returns.
        m_retired = std::move(m_thread);
    }
    m_proc = proc;
    m_delay = delayMs;
    m_period = periodMs;
    m_param = param;
    m_stop = false;
    m_started = true;
    ++m_generation;
    m_manual = g_manual.load();
    if (!m_manual) m_thread = std::thread(&CTimer::run, this, m_generation);
    return true;
}

bool CTimer::isStarted() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_started;
}

bool CTimer::stopAndWait() {
    std::unique_lock<std::mutex> g(m_mutex);
    m_stop = true;
    m_started = false;
    m_cv.notify_all();
    // From the callback the own loop is not waited for: it ends after the callback.
    joinOldThreads(g);
    return true;
}

void CTimer::run(unsigned long generation) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> g(m_mutex);
    auto due = clock::now() + std::chrono::milliseconds(m_delay);
    auto over = [this, generation] { return m_stop || m_generation != generation; };
    while (!over()) {
        if (m_cv.wait_until(g, due, over)) break;
        Proc proc = m_proc;
        unsigned long param = m_param;
        g.unlock();
        proc(param);
        g.lock();
        if (over()) break;
        if (m_period == 0) {
            m_started = false;
            break;
        }
        due += std::chrono::milliseconds(m_period);
        auto now = clock::now();
        if (due < now) due = now;  // a slow callback does not cause a burst of catch-up calls
    }
}

} // namespace Ostrel
} // namespace Norvi
