#include "Ostrel/Timer.h"

#include <chrono>

namespace Norvi {
namespace Ostrel {

CTimer::CTimer(const char* name) : m_name(name ? name : "") {}

CTimer::~CTimer() { stopAndWait(); }

bool CTimer::start(const Proc& proc, unsigned int delayMs, unsigned int periodMs, unsigned long param,
                   unsigned int /*timeoutMs*/) {
    if (proc.empty()) return false;
    std::unique_lock<std::mutex> g(m_mutex);
    if (m_started) return false;
    if (m_thread.joinable()) {
        // A timer stopped from inside its own callback: its thread has ended by now or is ending.
        std::thread old = std::move(m_thread);
        g.unlock();
        if (old.get_id() != std::this_thread::get_id()) old.join(); else old.detach();
        g.lock();
        if (m_started) return false;
    }
    m_proc = proc;
    m_delay = delayMs;
    m_period = periodMs;
    m_param = param;
    m_stop = false;
    m_started = true;
    m_thread = std::thread(&CTimer::run, this);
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
    if (!m_thread.joinable()) return true;
    if (m_thread.get_id() == std::this_thread::get_id()) return true;  // from the callback: the loop ends after it
    std::thread t = std::move(m_thread);
    g.unlock();
    t.join();
    return true;
}

void CTimer::run() {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> g(m_mutex);
    auto due = clock::now() + std::chrono::milliseconds(m_delay);
    while (!m_stop) {
        if (m_cv.wait_until(g, due, [this] { return m_stop; })) break;
        Proc proc = m_proc;
        unsigned long param = m_param;
        g.unlock();
        proc(param);
        g.lock();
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
