#pragma once
// Locks of the base library: plain and recursive mutexes with scoped guards.
#include <mutex>

namespace Norvi {
namespace Ostrel {

// enter/leave over a standard mutex; lock/unlock too, for the standard lock helpers.
template <class Std>
class TMutexBase {
public:
    TMutexBase() = default;
    TMutexBase(const TMutexBase&) = delete;
    TMutexBase& operator=(const TMutexBase&) = delete;
    void enter() { m_mutex.lock(); }
    void leave() { m_mutex.unlock(); }
    bool tryEnter() { return m_mutex.try_lock(); }
    void lock() { enter(); }
    void unlock() { leave(); }

private:
    Std m_mutex;
};

class CMutex : public TMutexBase<std::mutex> {};
class CRecursiveMutex : public TMutexBase<std::recursive_mutex> {};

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
