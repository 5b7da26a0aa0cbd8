#pragma once
// Clang thread-safety annotations. Under clang with -Wthread-safety the compiler
// checks that every member marked OSTREL_GUARDED_BY(m) is touched only with m held
// and that functions marked OSTREL_REQUIRES(m) are called only with m held; other
// compilers see nothing. Annotate the state, not the code: a class names the mutex
// that guards each member beside the member.
#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

// On a lock type.
#define OSTREL_CAPABILITY(name) OSTREL_THREAD_ANNOTATION(capability(name))
// On a guard type whose lifetime holds a lock.
#define OSTREL_SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)

// On data.
#define OSTREL_GUARDED_BY(m) OSTREL_THREAD_ANNOTATION(guarded_by(m))
#define OSTREL_PT_GUARDED_BY(m) OSTREL_THREAD_ANNOTATION(pt_guarded_by(m))
// On a lock: the order in which it may be taken with another one held.
#define OSTREL_ACQUIRED_AFTER(...) OSTREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OSTREL_ACQUIRED_BEFORE(...) OSTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On functions.
#define OSTREL_REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OSTREL_EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OSTREL_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OSTREL_RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OSTREL_TRY_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OSTREL_RETURN_CAPABILITY(m) OSTREL_THREAD_ANNOTATION(lock_returned(m))
// Only where the analysis cannot follow the locking (say why beside it).
#define OSTREL_NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
