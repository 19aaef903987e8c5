// RWLock: a read-write lock whose every failure is fatal.
//
// Like Mutex it lives in its own allocation (gw_rwlock_create) or in the
// caller's storage (gw_rwlock_init_static); gw_rwlock_destroy releases the
// storage only in the first case. A null lock or any platform failure ends
// the process through log_panic. Logging is its one user, so a fault here
// never re-enters a Mutex.
#ifndef BASEKIT_GW_RWLOCK_H
#define BASEKIT_GW_RWLOCK_H

#include <pthread.h>

#include "basekit/thread-annotations.h"

struct GW_CAPABILITY("rwlock") RWLock {
    pthread_rwlock_t rwlock;
    int dynamic;
};

// Returns a new RWLock owned by the caller.
RWLock *gw_rwlock_create(void);
// Initialises `lock` in the caller's storage.
void gw_rwlock_init_static(RWLock *lock);
// Destroys `lock` (null: nothing). Panics when it is held.
void gw_rwlock_destroy(RWLock *lock);
// Each returns 0; REQUIRES: lock != NULL. Unlock ends a shared (read) or
// an exclusive (write) hold.
int gw_rwlock_rdlock(RWLock *lock) GW_ACQUIRE_SHARED(lock);
int gw_rwlock_wrlock(RWLock *lock) GW_ACQUIRE(lock);
int gw_rwlock_unlock(RWLock *lock) GW_RELEASE_GENERIC(lock);

#endif
