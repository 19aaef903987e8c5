// Mutex: a mutual-exclusion lock that remembers which thread holds it.
//
// A Mutex either has its own allocation (mutex_create / mutex_destroy) or
// lives inside another record or in static storage (mutex_init_static /
// mutex_destroy, which then releases no storage). Locking a null mutex,
// locking it twice from one thread and any failure of the platform lock end
// the process through log_panic, naming both this module's place and the
// caller's ("(Called from file:line:function.)"). Only unlocking or
// try-locking a null mutex is soft: an error line and -1.
//
// The owner field holds the thread number (gwthread) of the holder, -1 when
// free. It is written only by the holder and read with atomic loads, so a
// second lock from the holding thread is seen before it would deadlock. A
// thread without a number (-1) must not lock a Mutex. Code that waits on a
// condition variable with `mutex` sets owner to -1 before the wait and back
// to its own number after it.
#ifndef BASEKIT_THREAD_H
#define BASEKIT_THREAD_H

#include <pthread.h>

#include "basekit/thread-annotations.h"

struct GW_CAPABILITY("mutex") Mutex {
    pthread_mutex_t mutex;
    long owner;
    int dynamic;
};

// Returns a new unlocked Mutex owned by the caller.
Mutex *mutex_create(void);
// Initialises `mutex` in the caller's storage; returns it.
Mutex *mutex_init_static(Mutex *mutex);
// Destroys `mutex` (null: nothing). Panics when it is held.
void mutex_destroy(Mutex *mutex);

void mutex_lock_real(Mutex *mutex, const char *file, long line, const char *func) GW_ACQUIRE(mutex);
// Returns 0, or -1 for a null mutex.
int mutex_unlock_real(Mutex *mutex, const char *file, long line, const char *func)
    GW_RELEASE(mutex);
// Returns 0 when taken, the platform's busy error when held elsewhere, -1
// for a null mutex.
int mutex_trylock_real(Mutex *mutex, const char *file, long line, const char *func)
    GW_TRY_ACQUIRE(0, mutex);

#define mutex_lock(m) mutex_lock_real((m), __FILE__, __LINE__, __func__)
#define mutex_unlock(m) mutex_unlock_real((m), __FILE__, __LINE__, __func__)
#define mutex_trylock(m) mutex_trylock_real((m), __FILE__, __LINE__, __func__)

// For code that waits on a condition variable with `mutex->mutex`: call
// mutex_before_wait just before pthread_cond_wait / pthread_cond_timedwait
// and mutex_after_wait just after it, so that the owner field stays true
// while the wait releases and retakes the platform mutex.
void mutex_before_wait(Mutex *mutex);
void mutex_after_wait(Mutex *mutex);

// Scoped holder of a Mutex, for module internals: locks on construction and
// unlocks on destruction, with the caller's place.
class GW_SCOPED_CAPABILITY MutexGuard {
public:
    MutexGuard(Mutex *m, const char *file = __builtin_FILE(), long line = __builtin_LINE(),
               const char *func = __builtin_FUNCTION()) GW_ACQUIRE(m)
        : m_(m), file_(file), line_(line), func_(func)
    {
        mutex_lock_real(m_, file_, line_, func_);
    }
    ~MutexGuard() GW_RELEASE() { mutex_unlock_real(m_, file_, line_, func_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    Mutex *m_;
    const char *file_;
    long line_;
    const char *func_;
};

#endif
