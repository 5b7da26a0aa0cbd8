#pragma once
// Calls into attached callables that never outlive their detach.
//
// Thread contract:
// - lock() is the owner's lock: the owner keeps whatever leads to a call (its slots
//   of callables) under it, and marks that state OSTREL_GUARDED_BY(m_gate.lock()).
// - callUnlocked(key, f), with the lock held, runs f as a call of key on this thread
//   with the lock released for the length of the call, and holds it again on return.
//   A call counts from before the lock is released until after it is taken again.
// - waitIdle(key), with the lock held, returns once no call of key is running on
//   another thread. A call of key on this thread is not waited for: a callable may
//   detach itself from inside its own call. The lock is released while waiting, so
//   the owner's state may change across the wait.
// - Detach is: under the lock, take the callable out of the owner's slots, then
//   waitIdle(callable). No call reaches it after that returns: every call that saw
//   it in the slots counted as running before the slot was cleared.
// - A callable must not wait, from inside its call, for another thread that is
//   itself detaching that same callable: each would wait for the other.
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "ThreadSafety.h"

namespace Norvi {
namespace Ostrel {

// Key: an equality-comparable identity of the callable (a bound callable itself).
template <class Key>
class TCallGate {
public:
    TCallGate() = default;
    TCallGate(const TCallGate&) = delete;
    TCallGate& operator=(const TCallGate&) = delete;

    CMutex& lock() OSTREL_RETURN_CAPABILITY(m_mutex) { return m_mutex; }

    // The analysis cannot follow a lock released and taken again inside one scope;
    // callers are still checked against OSTREL_REQUIRES.
    template <class F>
    void callUnlocked(const Key& key, F&& f) OSTREL_REQUIRES(m_mutex) OSTREL_NO_THREAD_SAFETY_ANALYSIS {
        const std::thread::id self = std::this_thread::get_id();
        m_calls.push_back(Call{key, self});
        struct Unlocked {
            TCallGate& gate;
            const Key& key;
            std::thread::id self;
            Unlocked(TCallGate& g, const Key& k, std::thread::id s) : gate(g), key(k), self(s) { gate.m_mutex.leave(); }
            // Also when f throws: the lock is held again and the call no longer counts.
            ~Unlocked() {
                gate.m_mutex.enter();
                gate.finish(key, self);
            }
        } unlocked(*this, key, self);
        std::forward<F>(f)();
    }

    void waitIdle(const Key& key) OSTREL_REQUIRES(m_mutex) {
        const std::thread::id self = std::this_thread::get_id();
        while (runsElsewhere(self, &key)) m_idle.wait(m_mutex);
    }

    // Returns once no call of any key runs on another thread.
    void waitAllIdle() OSTREL_REQUIRES(m_mutex) {
        const std::thread::id self = std::this_thread::get_id();
        while (runsElsewhere(self, nullptr)) m_idle.wait(m_mutex);
    }

private:
    struct Call {
        Key key;
        std::thread::id thread;
    };

    bool runsElsewhere(std::thread::id self, const Key* key) const OSTREL_REQUIRES(m_mutex) {
        return std::any_of(m_calls.begin(), m_calls.end(), [&](const Call& c) {
            return c.thread != self && (!key || c.key == *key);
        });
    }

    void finish(const Key& key, std::thread::id self) OSTREL_REQUIRES(m_mutex) {
        for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
            if (it->thread == self && it->key == key) {
                m_calls.erase(it);
                break;
            }
        }
        m_idle.notifyAll();
    }

    CMutex m_mutex;
    CCondition m_idle;
    std::vector<Call> m_calls OSTREL_GUARDED_BY(m_mutex);
};

} // namespace Ostrel
} // namespace Norvi
