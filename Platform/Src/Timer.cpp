#include "Ostrel/Timer.h"

#include <chrono>

namespace Norvi {
namespace Ostrel {

CTimer::CTimer(const char* name) : m_name(name ? name : "") {}

CTimer::~CTimer() { stopAndWait(); }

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
    m_thread = std::thread(&CTimer::run, this, ++m_generation);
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
