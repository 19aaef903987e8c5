// Locking rules for Clang's thread-safety analysis (-Wthread-safety): which
// lock guards which field, which functions take, release or need a lock, and
// in what order locks nest. The macros expand to the Clang attributes and to
// nothing under any compiler without them, so they only document there.
#ifndef BASEKIT_THREAD_ANNOTATIONS_H
#define BASEKIT_THREAD_ANNOTATIONS_H

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef GW_THREAD_ANNOTATION
#define GW_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `x` names the kind in messages.
#define GW_CAPABILITY(x) GW_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock from construction to destruction.
#define GW_SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)

// The field may be used only while `x` is held (shared for reading).
#define GW_GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
// What the pointer field points to may be used only while `x` is held.
#define GW_PT_GUARDED_BY(x) GW_THREAD_ANNOTATION(pt_guarded_by(x))
// The lock field is taken before / after the named ones when both are held.
#define GW_ACQUIRED_BEFORE(...) GW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define GW_ACQUIRED_AFTER(...) GW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The function returns holding the locks exclusively / shared.
#define GW_ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GW_ACQUIRE_SHARED(...) GW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases the locks; GW_RELEASE_GENERIC takes either hold.
#define GW_RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GW_RELEASE_GENERIC(...) GW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function holds the locks afterwards when it returns `result`
// (the first argument).
#define GW_TRY_ACQUIRE(...) GW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must hold the locks (exclusively / at least shared) / must not.
#define GW_REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GW_REQUIRES_SHARED(...) GW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define GW_EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock `x`.
#define GW_RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))
// The function body is not checked; every use says why.
#define GW_NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
