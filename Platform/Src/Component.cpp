/*
 * Keeps a process-wide table from names to factories, and the reference count of components.
 * Registration, removal and lookup go through one mutex. The table holds bare pointers and takes
 * no reference, so a factory has to be unregistered before it is destroyed.
 */
#include "Ostrel/Component.h"

#include <map>
#include <mutex>
#include <string>

namespace Norvi {
namespace Component {

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, IFactoryUnknown*> factories;
};
// Never destroyed: factories unregister from static destructors at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}
} // namespace

int IUnknown::addRef() { return ++m_refs; }

int IUnknown::release() {
    // The new count is kept in a local because the object may be gone after destroy().
    int left = --m_refs;
    if (left == 0) destroy();
    return left;
}

bool IFactoryUnknown::registerFactory(const char* name) {
    if (!name || !*name) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.factories.find(name);
    // Registering the same factory again under its name succeeds; another factory cannot take over
    // a name in use.
    if (it != r.factories.end() && it->second != this) return false;
    r.factories[name] = this;
    return true;
}

bool IFactoryUnknown::unregisterFactory(const char* name) {
    if (!name) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end() || it->second != this) return false;
    r.factories.erase(it);
    return true;
}

IFactoryUnknown* CComponentHelper::getComponentFactory(const char* name, ClassID, ServerInfo, const void*) {
    if (!name) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.factories.find(name);
    return it == r.factories.end() ? nullptr : it->second;
}

} // namespace Component
} // namespace Norvi
