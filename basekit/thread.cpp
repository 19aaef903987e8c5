// Mutex: platform mutexes that record their holder's thread number.
#include "basekit/thread.h"

#include <cerrno>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"

#define MUTEX_FAULT(what) "%s:%ld: %s: " what " (Called from %s:%ld:%s.)"

namespace {

// The owner is read by other threads (the double-lock test runs before the
// platform lock is taken), so every access is atomic; relaxed order is
// enough, since only the holder ever stores its own number.
long owner_of(const Mutex *mutex) { return __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED); }
void set_owner(Mutex *mutex, long owner)
{
    __atomic_store_n(&mutex->owner, owner, __ATOMIC_RELAXED);
}

} // namespace

Mutex *mutex_create(void)
{
    Mutex *mutex = gw_new(Mutex);
    pthread_mutex_init(&mutex->mutex, nullptr);
    mutex->owner = -1;
    mutex->dynamic = 1;
    return mutex;
}

Mutex *mutex_init_static(Mutex *mutex)
{
    pthread_mutex_init(&mutex->mutex, nullptr);
    mutex->owner = -1;
    mutex->dynamic = 0;
    return mutex;
}

void mutex_destroy(Mutex *mutex)
{
    if (mutex == nullptr)
        return;
    int ret = pthread_mutex_destroy(&mutex->mutex);
    if (ret != 0)
        log_panic(ret, "Attempt to destroy locked mutex!");
    if (mutex->dynamic)
        gw_free(mutex);
}

// The three below are the Mutex itself: they take and release the platform
// lock, which the analysis does not see.
void mutex_lock_real(Mutex *mutex, const char *file, long line,
                     const char *func) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(mutex != NULL);
    long self = gwthread_self();
    // A default platform mutex locked twice by one thread deadlocks instead
    // of failing, so the owner is checked before the lock as well as after.
    if (owner_of(mutex) == self)
        log_panic(0, MUTEX_FAULT("Managed to lock the mutex twice!"), __FILE__, (long)__LINE__,
                  __func__, file, line, func);
    int ret = pthread_mutex_lock(&mutex->mutex);
    if (ret != 0)
        log_panic(0, MUTEX_FAULT("Mutex failure!"), __FILE__, (long)__LINE__, __func__, file, line,
                  func);
    if (owner_of(mutex) == self)
        log_panic(0, MUTEX_FAULT("Managed to lock the mutex twice!"), __FILE__, (long)__LINE__,
                  __func__, file, line, func);
    set_owner(mutex, self);
}

int mutex_unlock_real(Mutex *mutex, const char *file, long line,
                      const char *func) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr) {
        log_error(0, MUTEX_FAULT("Trying to unlock a NULL mutex!"), __FILE__, (long)__LINE__,
                  __func__, file, line, func);
        return -1;
    }
    set_owner(mutex, -1);
    int ret = pthread_mutex_unlock(&mutex->mutex);
    if (ret != 0)
        log_panic(0, MUTEX_FAULT("Mutex failure!"), __FILE__, (long)__LINE__, __func__, file, line,
                  func);
    return 0;
}

int mutex_trylock_real(Mutex *mutex, const char *file, long line,
                       const char *func) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr) {
        log_error(0, MUTEX_FAULT("Trying to lock a NULL mutex!"), __FILE__, (long)__LINE__,
                  __func__, file, line, func);
        return -1;
    }
    int ret = pthread_mutex_trylock(&mutex->mutex);
    if (ret == EINVAL)
        log_panic(0, MUTEX_FAULT("Mutex failure!"), __FILE__, (long)__LINE__, __func__, file, line,
                  func);
    if (ret != 0)
        return ret;
    if (owner_of(mutex) == gwthread_self())
        log_panic(0, MUTEX_FAULT("Managed to lock the mutex twice!"), __FILE__, (long)__LINE__,
                  __func__, file, line, func);
    set_owner(mutex, gwthread_self());
    return 0;
}

void mutex_before_wait(Mutex *mutex) { set_owner(mutex, -1); }

void mutex_after_wait(Mutex *mutex) { set_owner(mutex, gwthread_self()); }
