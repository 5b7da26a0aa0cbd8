#pragma once
// Bound callables of the base library.
//
// A callable is an object pointer plus a thunk and the bytes of the bound
// member- or plain-function pointer, so two callables bound to the same
// target compare equal: detaching a callable compares it with the stored one.
#include <cstring>
#include <type_traits>
#include <utility>

namespace Norvi {
namespace Ostrel {

template <class R, class... A>
class TFunctionN {
public:
    TFunctionN() = default;

    // Plain function.
    TFunctionN(R (*fn)(A...)) {  // NOLINT: implicit on purpose
        if (fn) {
            store(fn);
            m_thunk = &callPlain;
        }
    }

    // Member function on an object.
    template <class C>
    TFunctionN(C* obj, R (C::*method)(A...)) {
        if (obj && method) {
            m_obj = obj;
            store(method);
            m_thunk = &callMember<C, R (C::*)(A...)>;
        }
    }
    template <class C>
    TFunctionN(const C* obj, R (C::*method)(A...) const) {
        if (obj && method) {
            m_obj = const_cast<C*>(obj);
            store(method);
            m_thunk = &callMember<const C, R (C::*)(A...) const>;
        }
    }

    // Plain function with a context pointer as first argument.
    static TFunctionN withContext(R (*fn)(void*, A...), void* ctx) {
        TFunctionN f;
        if (fn) {
            f.m_obj = ctx;
            f.store(fn);
            f.m_thunk = &callContext;
        }
        return f;
    }

    bool empty() const { return m_thunk == nullptr; }
    explicit operator bool() const { return !empty(); }
    void clear() { *this = TFunctionN(); }

    R operator()(A... args) const {
        if (!m_thunk) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R();
            }
        }
        return m_thunk(*this, std::forward<A>(args)...);
    }

    bool operator==(const TFunctionN& o) const {
        return m_obj == o.m_obj && m_thunk == o.m_thunk && std::memcmp(m_target, o.m_target, sizeof(m_target)) == 0;
    }
    bool operator!=(const TFunctionN& o) const { return !(*this == o); }

private:
    using Thunk = R (*)(const TFunctionN&, A...);

    template <class P>
    void store(P p) {
        static_assert(sizeof(P) <= sizeof(m_target), "callable target too large");
        std::memset(m_target, 0, sizeof(m_target));
        std::memcpy(m_target, &p, sizeof(P));
    }
    template <class P>
    P load() const {
        P p;
        std::memcpy(&p, m_target, sizeof(P));
        return p;
    }

    static R callPlain(const TFunctionN& f, A... args) { return f.template load<R (*)(A...)>()(std::forward<A>(args)...); }
    static R callContext(const TFunctionN& f, A... args) {
        return f.template load<R (*)(void*, A...)>()(f.m_obj, std::forward<A>(args)...);
    }
    template <class C, class M>
    static R callMember(const TFunctionN& f, A... args) {
        C* obj = static_cast<C*>(f.m_obj);
        return (obj->*(f.template load<M>()))(std::forward<A>(args)...);
    }

    void* m_obj = nullptr;
    Thunk m_thunk = nullptr;
    alignas(void*) unsigned char m_target[2 * sizeof(void*)] = {};
};

template <class R>
using TFunction0 = TFunctionN<R>;
template <class R, class A1>
using TFunction1 = TFunctionN<R, A1>;
template <class R, class A1, class A2>
using TFunction2 = TFunctionN<R, A1, A2>;
template <class R, class A1, class A2, class A3>
using TFunction3 = TFunctionN<R, A1, A2, A3>;
template <class R, class A1, class A2, class A3, class A4>
using TFunction4 = TFunctionN<R, A1, A2, A3, A4>;

} // namespace Ostrel
} // namespace Norvi
