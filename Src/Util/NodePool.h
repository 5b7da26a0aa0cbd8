#pragma once
// Reuse of the nodes of node-based containers (std::map, std::set, std::list)
// whose size stays bounded: a freed node goes to a free list and serves the
// next insertion, so the steady state allocates nothing. Nodes return to the
// heap only when the pool is destroyed, so a pool holds at most the peak
// number of nodes its containers had at once.
//
// A pool serves one node size, fixed by its first request; other sizes go to
// the heap directly. The pool must outlive every container that uses it
// (declare it before them). Not thread-safe: a pool belongs to its owner's lock.
#include <cstddef>
#include <new>

namespace Norvi {
namespace Corvalent {

class NodePool {
public:
    NodePool() = default;
    ~NodePool() {
        while (m_free) {
            Free* next = m_free->next;
            ::operator delete(m_free);
            m_free = next;
        }
    }
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    void* take(size_t bytes) {
        if (m_size == 0 && bytes >= sizeof(Free)) m_size = bytes;
        if (bytes == m_size && m_free) {
            Free* f = m_free;
            m_free = f->next;
            return f;
        }
        return ::operator new(bytes);
    }
    void give(void* p, size_t bytes) {
        if (!p) return;
        if (bytes != m_size) {
            ::operator delete(p);
            return;
        }
        Free* f = static_cast<Free*>(p);
        f->next = m_free;
        m_free = f;
    }

private:
    struct Free {
        Free* next;
    };
    size_t m_size = 0;
    Free* m_free = nullptr;
};

// Standard allocator over a NodePool.
template <class T>
class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(NodePool& pool) noexcept : m_pool(&pool) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& o) noexcept : m_pool(o.pool()) {}

    T* allocate(size_t n) { return static_cast<T*>(m_pool->take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { m_pool->give(p, n * sizeof(T)); }

    NodePool* pool() const noexcept { return m_pool; }
    template <class U>
    bool operator==(const PoolAllocator<U>& o) const noexcept {
        return m_pool == o.pool();
    }
    template <class U>
    bool operator!=(const PoolAllocator<U>& o) const noexcept {
        return m_pool != o.pool();
    }

private:
    NodePool* m_pool;
};

} // namespace Corvalent
} // namespace Norvi
