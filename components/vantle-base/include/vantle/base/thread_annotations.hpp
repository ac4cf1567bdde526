// Names for clang's thread-safety attributes, so that a mutex and what it
// guards are stated in code and checked by the compiler (-Wthread-safety)
// instead of kept in comments. Other compilers read them as nothing.
// Compile-time only: no thread ever runs any of this.
#pragma once

#if defined(__clang__)
#define VANTLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTLE_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are a capability ("mutex") that functions acquire
// and release.
#define VANTLE_CAPABILITY(name) VANTLE_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a capability for its lifetime.
#define VANTLE_SCOPED_CAPABILITY VANTLE_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only while the capability is held.
#define VANTLE_GUARDED_BY(x) VANTLE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read or written only while the
// capability is held.
#define VANTLE_PT_GUARDED_BY(x) VANTLE_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: its caller holds the capabilities (exclusively, or at
// least shared).
#define VANTLE_REQUIRES(...) VANTLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTLE_REQUIRES_SHARED(...) VANTLE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the capabilities itself, so its caller must not
// hold them.
#define VANTLE_EXCLUDES(...) VANTLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it acquires or releases the capabilities (none named: the
// object itself).
#define VANTLE_ACQUIRE(...) VANTLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTLE_RELEASE(...) VANTLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same for a shared (reader's) hold.
#define VANTLE_ACQUIRE_SHARED(...) VANTLE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTLE_RELEASE_SHARED(...) VANTLE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTLE_TRY_ACQUIRE(...) VANTLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns with the capability held, or fails the program.
#define VANTLE_ASSERT_CAPABILITY(x) VANTLE_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the capability.
#define VANTLE_RETURN_CAPABILITY(x) VANTLE_THREAD_ANNOTATION(lock_returned(x))

// On a function the analysis cannot follow (a lock handed between threads):
// its body is not checked. Say why wherever it is used.
#define VANTLE_NO_THREAD_SAFETY_ANALYSIS VANTLE_THREAD_ANNOTATION(no_thread_safety_analysis)
