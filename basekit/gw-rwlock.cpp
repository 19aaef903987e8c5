// RWLock: platform read-write locks whose every failure is fatal.
#include "basekit/gw-rwlock.h"

#include "basekit/gwmem-native.h"
#include "basekit/log.h"

RWLock *gw_rwlock_create(void)
{
    RWLock *lock = gw_new(RWLock);
    int ret = pthread_rwlock_init(&lock->rwlock, nullptr);
    // The pthread calls return their error code instead of setting errno, so ret itself is what
    // log_panic receives.
    if (ret != 0)
        log_panic(ret, "Initialization of RWLock failed.");
    // Tells gw_rwlock_destroy that the record came from gw_new and has to go back through gw_free.
    lock->dynamic = 1;
    return lock;
}

void gw_rwlock_init_static(RWLock *lock)
{
    int ret = pthread_rwlock_init(&lock->rwlock, nullptr);
    if (ret != 0)
        log_panic(ret, "Initialization of RWLock failed.");
    // The caller's storage may hold leftover bytes, so the flag is written explicitly; a stray
    // nonzero value would make gw_rwlock_destroy free memory that gw_new never allocated.
    lock->dynamic = 0;
}

void gw_rwlock_destroy(RWLock *lock)
{
    if (lock == nullptr)
        return;
    int ret = pthread_rwlock_destroy(&lock->rwlock);
    if (ret != 0)
        log_panic(ret, "Attempt to destroy locked rwlock.");
    // The flag lies outside the pthread object, so it is still readable after that has been
    // destroyed.
    if (lock->dynamic)
        gw_free(lock);
}

// The three below are the lock itself: the platform calls are not seen by
// the analysis.
int gw_rwlock_rdlock(RWLock *lock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(lock != NULL);
    int ret = pthread_rwlock_rdlock(&lock->rwlock);
    if (ret != 0)
        log_panic(ret, "Error while pthread_rwlock_rdlock.");
    // Failures end in log_panic, so callers have no error result to handle.
    return 0;
}

int gw_rwlock_wrlock(RWLock *lock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(lock != NULL);
    int ret = pthread_rwlock_wrlock(&lock->rwlock);
    if (ret != 0)
        log_panic(ret, "Error while pthread_rwlock_wrlock.");
    return 0;
}

int gw_rwlock_unlock(RWLock *lock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(lock != NULL);
    int ret = pthread_rwlock_unlock(&lock->rwlock);
    if (ret != 0)
        log_panic(ret, "Error while gw_rwlock_unlock.");
    return 0;
}
