#pragma once

// Clang's thread-safety attributes, so that the compiler checks which lock a
// member needs and which functions must be called holding it. Other compilers
// see nothing. The build with clang turns -Wthread-safety into errors.
#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

#define KIV_CAPABILITY(name) KIV_THREAD_ANNOTATION(capability(name))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(lock) KIV_THREAD_ANNOTATION(guarded_by(lock))
#define KIV_PT_GUARDED_BY(lock) KIV_THREAD_ANNOTATION(pt_guarded_by(lock))
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
