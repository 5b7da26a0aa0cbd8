#pragma once
// A locked table of callables of two arguments.
//
// Codes: attach returns the number of attached callables (1 or more);
// kSignalEmpty for an empty callable, kSignalExists when it is attached already,
// kSignalFull when no slot is free or the slot asked for is taken or out of range.
// detach returns the number still attached (0 or more), kSignalEmpty, or
// kSignalNotFound. detach waits until a call of that callable running on another
// thread has returned, so nothing calls it once detach has returned; from inside
// the callable itself (same thread) it does not wait (see CallGate.h).
#include <vector>

#include "CallGate.h"
#include "Function.h"
#include "Mutex.h"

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

    int slotCount() const {
        CGuard g(m_gate.lock());
        return static_cast<int>(m_slots.size());
    }

    // First free slot.
    int attach(const Proc& proc) { return attachWhere(proc, -1, false); }
    // Behind the last used slot.
    int attachAtEnd(const Proc& proc) { return attachWhere(proc, -1, true); }
    // At a given slot.
    int attachAt(const Proc& proc, int slot) { return attachWhere(proc, slot, false); }

    bool isAttached(const Proc& proc) const {
        CGuard g(m_gate.lock());
        return find(proc) >= 0;
    }

    int count() const {
        CGuard g(m_gate.lock());
        return m_count;
    }

    int detach(const Proc& proc) {
        if (proc.empty()) return kSignalEmpty;
        CGuard g(m_gate.lock());
        int i = find(proc);
        if (i < 0) return kSignalNotFound;
        m_slots[i].clear();
        --m_count;
        m_gate.waitIdle(proc);
        return m_count;
    }

    void detachAll() {
        CGuard g(m_gate.lock());
        for (Proc& p : m_slots) p.clear();
        m_count = 0;
        m_gate.waitAllIdle();
    }

    // Calls every attached callable in slot order, without holding the lock.
    void emit(A1 a1, A2 a2) {
        CGuard g(m_gate.lock());
        for (size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].empty()) continue;
            const Proc proc = m_slots[i];
            m_gate.callUnlocked(proc, [&] { proc(a1, a2); });
        }
    }
    void operator()(A1 a1, A2 a2) { emit(a1, a2); }

private:
    int find(const Proc& proc) const OSTREL_REQUIRES(m_gate.lock()) {
        for (size_t i = 0; i < m_slots.size(); ++i)
            if (!m_slots[i].empty() && m_slots[i] == proc) return static_cast<int>(i);
        return -1;
    }

    int attachWhere(const Proc& proc, int slot, bool atEnd) {
        if (proc.empty()) return kSignalEmpty;
        CGuard g(m_gate.lock());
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

    mutable TCallGate<Proc> m_gate;
    std::vector<Proc> m_slots OSTREL_GUARDED_BY(m_gate.lock());  // size fixed at construction
    int m_count OSTREL_GUARDED_BY(m_gate.lock()) = 0;
};

} // namespace Ostrel
} // namespace Norvi
