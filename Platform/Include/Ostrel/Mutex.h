#pragma once
// Locks of the base library: plain and recursive mutexes, scoped guards and a
// condition to wait on under a plain mutex. They carry the thread-safety
// annotations, so state a class guards with one of them can be marked
// OSTREL_GUARDED_BY and is checked by a clang build with -Wthread-safety.
#include <condition_variable>
#include <mutex>

#include "ThreadSafety.h"

namespace Norvi {
namespace Ostrel {

class CCondition;

// enter/leave over a standard mutex; lock/unlock too, for the standard lock helpers.
class OSTREL_CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;
    void enter() OSTREL_ACQUIRE() { m_mutex.lock(); }
    void leave() OSTREL_RELEASE() { m_mutex.unlock(); }
    bool tryEnter() OSTREL_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void lock() OSTREL_ACQUIRE() { enter(); }
    void unlock() OSTREL_RELEASE() { leave(); }

private:
    friend class CCondition;
    std::mutex m_mutex;
};

// The same over a recursive mutex. Not annotated: the analysis cannot follow a
// thread entering again, so state to be checked is guarded with CMutex.
class CRecursiveMutex {
public:
    CRecursiveMutex() = default;
    CRecursiveMutex(const CRecursiveMutex&) = delete;
    CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;
    void enter() { m_mutex.lock(); }
    void leave() { m_mutex.unlock(); }
    bool tryEnter() { return m_mutex.try_lock(); }
    void lock() { enter(); }
    void unlock() { leave(); }

private:
    std::recursive_mutex m_mutex;
};

// Scoped guard over a CMutex.
class OSTREL_SCOPED_CAPABILITY CGuard {
public:
    explicit CGuard(CMutex& m) OSTREL_ACQUIRE(m) : m_mutex(m) { m_mutex.enter(); }
    ~CGuard() OSTREL_RELEASE() { m_mutex.leave(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CMutex& m_mutex;
};

// Scoped guard over a CRecursiveMutex.
class CRecursiveGuard {
public:
    explicit CRecursiveGuard(CRecursiveMutex& m) : m_mutex(m) { m_mutex.enter(); }
    ~CRecursiveGuard() { m_mutex.leave(); }
    CRecursiveGuard(const CRecursiveGuard&) = delete;
    CRecursiveGuard& operator=(const CRecursiveGuard&) = delete;

private:
    CRecursiveMutex& m_mutex;
};

// A condition variable bound to no mutex: wait() takes the CMutex the caller holds,
// releases it while blocked and holds it again on return. Wakeups may be spurious:
// wait in a loop that tests the condition under the mutex.
class CCondition {
public:
    CCondition() = default;
    CCondition(const CCondition&) = delete;
    CCondition& operator=(const CCondition&) = delete;

    void wait(CMutex& m) OSTREL_REQUIRES(m) {
        std::unique_lock<std::mutex> held(m.m_mutex, std::adopt_lock);
        m_cv.wait(held);
        held.release();  // the caller still holds it
    }
    void notifyOne() { m_cv.notify_one(); }
    void notifyAll() { m_cv.notify_all(); }

private:
    std::condition_variable m_cv;
};

} // namespace Ostrel
} // namespace Norvi
