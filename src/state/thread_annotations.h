/*
 * Wrappers for clang's thread-safety attributes: GUARDED_BY ties a field to its mutex, REQUIRES
 * and EXCLUDES state what a caller must or must not hold, and ACQUIRE, RELEASE and
 * SCOPED_CAPABILITY describe lock types and their guards, so locking mistakes show up at compile
 * time.
 */
#pragma once
// Lock annotations that clang's -Wthread-safety checks; they expand to nothing elsewhere.

#if defined(__clang__)
#define QUARVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUARVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUARVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUARVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUARVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUARVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function.
#define NO_THREAD_SAFETY_ANALYSIS QUARVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
