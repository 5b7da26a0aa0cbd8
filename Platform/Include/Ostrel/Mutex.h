#pragma once
// Locks of the base library: plain and recursive mutexes with scoped guards.
#include <mutex>

namespace Norvi {
namespace Ostrel {

class CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;
    void enter() { m_mutex.lock(); }
    void leave() { m_mutex.unlock(); }
    bool tryEnter() { return m_mutex.try_lock(); }
    // For use with std::condition_variable_any and the standard lock helpers.
    void lock() { enter(); }
    void unlock() { leave(); }

private:
    std::mutex m_mutex;
};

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

// Scoped guard over either mutex kind.
template <class M>
class TGuard {
public:
    explicit TGuard(M& m) : m_mutex(m) { m_mutex.enter(); }
    ~TGuard() { m_mutex.leave(); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

private:
    M& m_mutex;
};

using CGuard = TGuard<CMutex>;
using CRecursiveGuard = TGuard<CRecursiveMutex>;

} // namespace Ostrel
} // namespace Norvi
