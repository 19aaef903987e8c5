// Mutex and RWLock: ownership, misuse reports and destruction rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <pthread.h>

#include "basekit/gw-rwlock.h"
#include "basekit/gwthread.h"
#include "basekit/thread-annotations.h"
#include "basekit/thread.h"
#include "tests/support/testutil.h"

namespace {

// "basekit/thread.cpp:<line>: mutex_lock_real: <what> (Called from <file>:<line>:<func>.)"
std::string mutex_fault(const char *op, const char *what, const char *func)
{
    // The fixed parts are escaped and the two source positions stay open as [0-9]+, so moving code
    // in either file leaves the match intact. The function name is what tells one caller from
    // another.
    return re_literal(std::string("basekit/thread.cpp:")) + "[0-9]+" +
           re_literal(std::string(": ") + op + ": " + what +
                      " (Called from tests/basekit/thread_test.cpp:") +
           "[0-9]+" + re_literal(std::string(":") + func + ".)");
}

// The two misuses below are what the death tests run, so they are not checked.
void lock_twice() GW_NO_THREAD_SAFETY_ANALYSIS
{
    // The second lock is expected to end the process, so nothing after it releases or destroys the
    // mutex. Call this only inside EXPECT_EXIT, which runs it in a child process.
    Mutex *m = mutex_create();
    mutex_lock(m);
    mutex_lock(m);
}

// The only call is compiled out under ThreadSanitizer, and maybe_unused keeps that build free of
// an unused-function warning.
[[maybe_unused]] void destroy_held() GW_NO_THREAD_SAFETY_ANALYSIS
{
    Mutex *m = mutex_create();
    mutex_lock(m);
    mutex_destroy(m);
}

TEST(Mutex, LockRecordsOwnerAndUnlockClearsIt)
{
    BasekitScope scope;
    Mutex *m = mutex_create();
    // An owner of -1 means that no thread holds the mutex. The dynamic flag is 1 for a mutex from
    // mutex_create and 0 for one set up in the caller's own storage.
    EXPECT_EQ(-1, m->owner);
    EXPECT_EQ(1, m->dynamic);
    mutex_lock(m);
    EXPECT_EQ(gwthread_self(), m->owner);
    EXPECT_EQ(0, mutex_unlock(m));
    EXPECT_EQ(-1, m->owner);
    mutex_destroy(m);

    Mutex embedded;
    // The embedded mutex lives on the stack, so it must be initialised before its first lock. The
    // same mutex_destroy takes both kinds, and null as well.
    mutex_init_static(&embedded);
    EXPECT_EQ(0, embedded.dynamic);
    mutex_lock(&embedded);
    mutex_unlock(&embedded);
    mutex_destroy(&embedded);
    mutex_destroy(nullptr);
}

TEST(Mutex, MisuseIsFatalAndNamesTheCaller)
{
    BasekitScope scope;
    EXPECT_EXIT(lock_twice(), testing::ExitedWithCode(1),
                mutex_fault("mutex_lock_real", "Managed to lock the mutex twice!", "lock_twice"));
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports the destroy of a held mutex itself and changes
    // the exit status.
    EXPECT_EXIT(destroy_held(), testing::ExitedWithCode(1),
                re_panic("Attempt to destroy locked mutex!"));
#endif
    // Locking null is fatal, while unlocking or trying null only logs and returns -1, as the next
    // test shows.
    EXPECT_EXIT(mutex_lock(nullptr), testing::ExitedWithCode(1),
                re_literal("basekit/thread.cpp:") + "[0-9]+" +
                    re_literal(": mutex_lock_real: Assertion `mutex != NULL' failed."));
}

TEST(Mutex, NullUnlockAndTrylockAreSoft)
{
    BasekitScope scope;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, mutex_unlock(nullptr));
    EXPECT_EQ(-1, mutex_trylock(nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("ERROR: basekit/thread.cpp:"));
    EXPECT_NE(
        std::string::npos,
        err.find("Trying to unlock a NULL mutex! (Called from tests/basekit/thread_test.cpp:"));
    EXPECT_NE(std::string::npos,
              err.find("Trying to lock a NULL mutex! (Called from tests/basekit/thread_test.cpp:"));
}

struct TryArgs {
    Mutex *m;
    int result;
};

void try_from_other_thread(void *arg)
{
    // The attempt comes from a second thread so that the owner check afterwards can tell whether a
    // failed attempt overwrote the holder's number.
    auto *a = static_cast<TryArgs *>(arg);
    a->result = mutex_trylock(a->m);
}

TEST(Mutex, TrylockOfHeldMutexReturnsBusyAndKeepsOwner)
{
    BasekitScope scope;
    Mutex *m = mutex_create();
    mutex_lock(m);
    // The result starts as 0, the value for success, so a thread that never ran fails the EBUSY
    // check. The struct is on this stack, hence the join before it is read.
    TryArgs args{m, 0};
    long t = gwthread_create(try_from_other_thread, &args);
    EXPECT_GE(t, 0);
    if (t >= 0)
        gwthread_join(t);
    EXPECT_EQ(EBUSY, args.result);
    EXPECT_EQ(gwthread_self(), m->owner);
    mutex_unlock(m);
    // Once released, the mutex can be taken by a try, which returns 0. The unlock depends on that
    // result because only a held mutex may be released.
    int taken = mutex_trylock(m);
    EXPECT_EQ(0, taken);
    if (taken == 0)
        mutex_unlock(m);
    mutex_destroy(m);
}

// Two read holds by one thread, which the analysis does not count.
void read_twice(RWLock *lock) GW_NO_THREAD_SAFETY_ANALYSIS
{
    // Both read holds exist at once and each needs its own unlock. A hold left over here would
    // keep the caller's write lock from being granted.
    EXPECT_EQ(0, gw_rwlock_rdlock(lock));
    EXPECT_EQ(0, gw_rwlock_rdlock(lock));
    EXPECT_EQ(0, gw_rwlock_unlock(lock));
    EXPECT_EQ(0, gw_rwlock_unlock(lock));
}

TEST(RWLock, ReadersShareAndDestroyRules)
{
    BasekitScope scope;
    RWLock *lock = gw_rwlock_create();
    read_twice(lock);
    EXPECT_EQ(0, gw_rwlock_wrlock(lock));
    EXPECT_EQ(0, gw_rwlock_unlock(lock));
    gw_rwlock_destroy(lock);
    gw_rwlock_destroy(nullptr);

    // Null is fatal for a read lock, though gw_rwlock_destroy has just accepted it.
    EXPECT_EXIT(gw_rwlock_rdlock(nullptr), testing::ExitedWithCode(1),
                re_literal("basekit/gw-rwlock.cpp:") + "[0-9]+" +
                    re_literal(": gw_rwlock_rdlock: Assertion `lock != NULL' failed."));
    // glibc's pthread_rwlock_destroy does not report a held lock, so the
    // destroy-while-held panic cannot be provoked on this platform.
}

} // namespace
