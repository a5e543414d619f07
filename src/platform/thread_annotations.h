// Lock rules the compiler checks. A lock type is marked CAPABILITY and its scoped guard
// SCOPED_CAPABILITY; a field another thread may touch is marked GUARDED_BY(lock) (PT_GUARDED_BY
// for what a pointer field points at), a function that must be called with a lock held
// REQUIRES(lock), one that must be called without it EXCLUDES(lock). clang's -Wthread-safety then
// refuses, at compile time, a read or write of such a field without its lock. Compilers without
// the attributes (g++) see nothing: the macros expand to nothing there.
//
// NO_THREAD_SAFETY_ANALYSIS switches the check off for one function; each use says in a comment
// why the analysis cannot follow it there (a lock taken in one function and left in another, a
// child after fork, a field read before any other thread can exist).
#pragma once

#if defined(__clang__)
#define KESTRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRIN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `kind` names it in the compiler's messages ("mutex").
#define CAPABILITY(kind) KESTRIN_THREAD_ANNOTATION(capability(kind))
// A type whose objects hold a lock from construction to destruction (or an earlier release).
#define SCOPED_CAPABILITY KESTRIN_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with `lock` held.
#define GUARDED_BY(lock) KESTRIN_THREAD_ANNOTATION(guarded_by(lock))
// A pointer field whose target is read or written only with `lock` held.
#define PT_GUARDED_BY(lock) KESTRIN_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller must hold the locks.
#define REQUIRES(...) KESTRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

// The function takes the locks (none named: the object it is called on) and returns holding them.
#define ACQUIRE(...) KESTRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function leaves locks the caller held.
#define RELEASE(...) KESTRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the locks only when it answers `result` (the first argument).
#define TRY_ACQUIRE(...) KESTRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself, and they are not recursive).
#define EXCLUDES(...) KESTRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The analysis is off for this function; every use says why it cannot follow the function.
#define NO_THREAD_SAFETY_ANALYSIS KESTRIN_THREAD_ANNOTATION(no_thread_safety_analysis)
