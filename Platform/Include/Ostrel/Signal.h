#pragma once
// A locked table of callables of two arguments.
//
// Codes: attach returns the number of attached callables (1 or more);
// kSignalEmpty for an empty callable, kSignalExists when it is attached already,
// kSignalFull when no slot is free or the slot asked for is taken or out of range.
// detach returns the number still attached (0 or more), kSignalEmpty, or
// kSignalNotFound. detach waits until a call of that callable running on another
// thread has returned, so nothing calls it once detach has returned; from inside
// the callable itself (same thread) it does not wait.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Function.h"

namespace Norvi {
namespace Ostrel {

enum {
    kSignalNotFound = -1,
    kSignalEmpty = -1,
    kSignalExists = -2,
    kSignalFull = -3,
};

template <class A1, class A2>
class TSignal2 {
public:
    using Proc = TFunction2<void, A1, A2>;

    explicit TSignal2(int slots = 32) : m_slots(slots > 0 ? slots : 1) {}
    TSignal2(const TSignal2&) = delete;
    TSignal2& operator=(const TSignal2&) = delete;

    int slotCount() const { return static_cast<int>(m_slots.size()); }

    // First free slot.
    int attach(const Proc& proc) { return attachWhere(proc, -1, false); }
    // Behind the last used slot.
    int attachAtEnd(const Proc& proc) { return attachWhere(proc, -1, true); }
    // At a given slot.
    int attachAt(const Proc& proc, int slot) { return attachWhere(proc, slot, false); }

    bool isAttached(const Proc& proc) const {
        std::lock_guard<std::mutex> g(m_mutex);
        return find(proc) >= 0;
    }

    int count() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_count;
    }

    int detach(const Proc& proc) {
        if (proc.empty()) return kSignalEmpty;
        std::unique_lock<std::mutex> g(m_mutex);
        int i = find(proc);
        if (i < 0) return kSignalNotFound;
        m_slots[i].clear();
        --m_count;
        const std::thread::id self = std::this_thread::get_id();
        m_idle.wait(g, [&] {
            for (const Call& c : m_calls)
                if (c.proc == proc && c.thread != self) return false;
            return true;
        });
        return m_count;
    }

    void detachAll() {
        std::unique_lock<std::mutex> g(m_mutex);
        for (Proc& p : m_slots) p.clear();
        m_count = 0;
        const std::thread::id self = std::this_thread::get_id();
        m_idle.wait(g, [&] {
            for (const Call& c : m_calls)
                if (c.thread != self) return false;
            return true;
        });
    }

    // Calls every attached callable in slot order, without holding the lock.
    void emit(A1 a1, A2 a2) {
        std::unique_lock<std::mutex> g(m_mutex);
        const std::thread::id self = std::this_thread::get_id();
        for (size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].empty()) continue;
            Proc proc = m_slots[i];
            m_calls.push_back(Call{proc, self});
            g.unlock();
            proc(a1, a2);
            g.lock();
            for (size_t k = 0; k < m_calls.size(); ++k) {
                if (m_calls[k].proc == proc && m_calls[k].thread == self) {
                    m_calls.erase(m_calls.begin() + static_cast<long>(k));
                    break;
                }
            }
            m_idle.notify_all();
        }
    }
    void operator()(A1 a1, A2 a2) { emit(a1, a2); }

private:
    struct Call {
        Proc proc;
        std::thread::id thread;
    };

    int find(const Proc& proc) const {
        for (size_t i = 0; i < m_slots.size(); ++i)
            if (!m_slots[i].empty() && m_slots[i] == proc) return static_cast<int>(i);
        return -1;
    }

    int attachWhere(const Proc& proc, int slot, bool atEnd) {
        if (proc.empty()) return kSignalEmpty;
        std::lock_guard<std::mutex> g(m_mutex);
        if (find(proc) >= 0) return kSignalExists;
        int target = -1;
        if (slot >= 0) {
            if (slot < static_cast<int>(m_slots.size()) && m_slots[slot].empty()) target = slot;
        } else if (atEnd) {
            int last = -1;
            for (size_t i = 0; i < m_slots.size(); ++i)
                if (!m_slots[i].empty()) last = static_cast<int>(i);
            if (last + 1 < static_cast<int>(m_slots.size())) target = last + 1;
        } else {
            for (size_t i = 0; i < m_slots.size(); ++i)
                if (m_slots[i].empty()) {
                    target = static_cast<int>(i);
                    break;
                }
        }
        if (target < 0) return kSignalFull;
        m_slots[target] = proc;
        return ++m_count;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<Proc> m_slots;
    std::vector<Call> m_calls;
    int m_count = 0;
};

} // namespace Ostrel
} // namespace Norvi
