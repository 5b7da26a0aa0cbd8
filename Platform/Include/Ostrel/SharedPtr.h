#pragma once
// Reference-counted shared pointer of the base library; the last holder
// destroys the object, through a custom deleter when one was given.
#include <memory>
#include <utility>

namespace Norvi {
namespace Memory {

template <class T>
class TSharedPtr {
public:
    TSharedPtr() = default;
    TSharedPtr(std::nullptr_t) {}
    explicit TSharedPtr(T* p) : m_ptr(p) {}
    template <class D>
    TSharedPtr(T* p, D deleter) : m_ptr(p, std::move(deleter)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    TSharedPtr(const TSharedPtr<U>& o) : m_ptr(o.m_ptr) {}

    T* get() const { return m_ptr.get(); }
    T* operator->() const { return m_ptr.get(); }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return static_cast<bool>(m_ptr); }
    bool isNull() const { return !m_ptr; }
    void reset() { m_ptr.reset(); }
    void reset(T* p) { m_ptr.reset(p); }
    template <class D>
    void reset(T* p, D deleter) { m_ptr.reset(p, std::move(deleter)); }
    long useCount() const { return m_ptr.use_count(); }

    bool operator==(const TSharedPtr& o) const { return m_ptr == o.m_ptr; }
    bool operator!=(const TSharedPtr& o) const { return m_ptr != o.m_ptr; }

private:
    template <class U>
    friend class TSharedPtr;
    std::shared_ptr<T> m_ptr;
};

} // namespace Memory
} // namespace Norvi
