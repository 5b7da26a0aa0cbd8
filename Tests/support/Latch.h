#pragma once
// A latch a test opens by hand; a waiter gives up after a bound, so a fault
// fails the test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvalent_test {

class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, bound, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

} // namespace corvalent_test
