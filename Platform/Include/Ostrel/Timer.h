#pragma once
// Named periodic timer of the base library, one thread per started timer.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Function.h"

namespace Norvi {
namespace Ostrel {

class CTimer {
public:
    using Proc = TFunction1<void, unsigned long>;

    explicit CTimer(const char* name = "");
    ~CTimer();  // stops and waits
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Calls proc(param) first after delayMs, then every periodMs (0: once).
    // timeoutMs is accepted for compatibility; calls are never cut short.
    // Refuses (false) an empty proc or a timer already started.
    bool start(const Proc& proc, unsigned int delayMs, unsigned int periodMs, unsigned long param = 0,
               unsigned int timeoutMs = 0);
    bool isStarted() const;
    // Stops the timer; when it returns no call is running and none will start.
    // Called from inside the callback it stops without waiting for itself.
    bool stopAndWait();
    const std::string& name() const { return m_name; }

    // Test hooks. While manual mode is on, start() records the call but runs no
    // loop thread; fireForTest calls, on the caller's thread, the procedure of
    // every started timer of that name, and returns how many it called.
    // Manual calls are not waited for by stopAndWait: use them from one thread.
    static void setManualForTest(bool manual);
    static int fireForTest(const char* name);

private:
    void run(unsigned long generation);
    void joinOldThreads(std::unique_lock<std::mutex>& g);

    std::string m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    // The thread of a loop stopped and restarted from its own callback: it ends
    // once that callback returns and is joined by the next caller on another thread.
    std::thread m_retired;
    unsigned long m_generation = 0;  // bumped by each start; an older loop ends
    Proc m_proc;
    unsigned int m_delay = 0;
    unsigned int m_period = 0;
    unsigned long m_param = 0;
    bool m_started = false;
    bool m_stop = false;
    bool m_manual = false;  // started while manual mode was on: no loop thread
};

} // namespace Ostrel
} // namespace Norvi
