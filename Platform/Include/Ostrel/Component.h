#pragma once
// The component framework of the base library: a process-wide registry of
// factories keyed by name, reference-counted component objects and a pointer
// that holds them.
#include <atomic>
#include <utility>

#include "Version.h"

namespace Norvi {
namespace Component {

enum class ClassID { local = 0 };
enum class ServerInfo { none = 0 };

// Base of every component interface. The count starts at 0; the component
// pointer takes the first reference; the last release calls destroy().
class IUnknown {
public:
    IUnknown() = default;
    IUnknown(const IUnknown&) : m_refs(0) {}
    IUnknown& operator=(const IUnknown&) { return *this; }
    virtual ~IUnknown() = default;

    virtual void destroy() = 0;
    virtual Ostrel::CVersion getVersion() = 0;
    virtual int addRef();
    virtual int release();

    // A marker, ordered with nothing else: no full fence per call (the frame
    // input sets it for every packet).
    void setAsCurrentUser(const void* client) { m_user.store(client, std::memory_order_release); }
    const void* currentUser() const { return m_user.load(std::memory_order_acquire); }

private:
    std::atomic<int> m_refs{0};
    std::atomic<const void*> m_user{nullptr};
};

// Base of every factory. A registered factory is found by its name until it unregisters.
class IFactoryUnknown {
public:
    virtual ~IFactoryUnknown() = default;
    // The server kind the factory answers ("Local" for every factory of this library).
    virtual const char* serverKind() = 0;

    bool registerFactory(const char* name);
    bool unregisterFactory(const char* name);
};

class CComponentHelper {
public:
    // The factory registered under name, or null.
    static IFactoryUnknown* getComponentFactory(const char* name, ClassID cls = ClassID::local,
                                                ServerInfo info = ServerInfo::none, const void* client = nullptr);
    static int addRef(IUnknown* obj) { return obj ? obj->addRef() : 0; }
    static int release(IUnknown* obj) { return obj ? obj->release() : 0; }
    static bool isRegistered(const char* name) { return getComponentFactory(name) != nullptr; }
};

// Holds one reference to a component; sets the client as current user before each use.
template <class T>
class TComPtr {
public:
    TComPtr() = default;
    explicit TComPtr(T* p, const void* client = nullptr) : m_ptr(p), m_client(client) {
        if (m_ptr) CComponentHelper::addRef(m_ptr);
    }
    TComPtr(const TComPtr& o) : TComPtr(o.m_ptr, o.m_client) {}
    TComPtr(TComPtr&& o) noexcept : m_ptr(o.m_ptr), m_client(o.m_client) { o.m_ptr = nullptr; }
    TComPtr& operator=(TComPtr o) {
        std::swap(m_ptr, o.m_ptr);
        std::swap(m_client, o.m_client);
        return *this;
    }
    ~TComPtr() { reset(); }

    void reset() {
        T* p = m_ptr;
        m_ptr = nullptr;
        if (p) CComponentHelper::release(p);
    }
    T* get() const { return m_ptr; }
    T* operator->() const {
        if (m_ptr) m_ptr->setAsCurrentUser(m_client);
        return m_ptr;
    }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
    const void* m_client = nullptr;
};

// Looks up the factory of I under name and creates an object with args;
// an empty pointer when no factory is registered or it made nothing.
template <class I, class... Args>
TComPtr<I> createComponentObject(const char* name, const void* client, Args&&... args) {
    IFactoryUnknown* f = CComponentHelper::getComponentFactory(name, ClassID::local, ServerInfo::none, client);
    if (!f) return TComPtr<I>();
    auto* factory = static_cast<typename I::IFactory*>(f);
    return TComPtr<I>(factory->create(std::forward<Args>(args)...), client);
}

} // namespace Component
} // namespace Norvi
