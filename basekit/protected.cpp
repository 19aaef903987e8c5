// Protected calls: thread-safe forms of the system calls with static state.
#include "basekit/protected.h"

#include <cerrno>
#include <cstdlib>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/thread.h"

namespace {

// Guards the hidden generator state that rand advances, which is shared by the whole process.
Mutex random_lock;
// Shared by gw_mktime and gw_strftime because both C functions may consult the process-wide time
// zone data.
Mutex time_lock;

// The locks record the module's own place rather than the caller's.
void lock(Mutex *m) GW_ACQUIRE(m) { mutex_lock_real(m, "basekit/protected", __LINE__, "lock"); }
void unlock(Mutex *m) GW_RELEASE(m)
{
    mutex_unlock_real(m, "basekit/protected", __LINE__, "unlock");
}

} // namespace

// Must run before the first gw_mktime, gw_strftime or gw_rand, which lock these mutexes.
void protected_init(void)
{
    mutex_init_static(&random_lock);
    mutex_init_static(&time_lock);
}

void protected_shutdown(void)
{
    mutex_destroy(&random_lock);
    mutex_destroy(&time_lock);
}

struct tm gw_localtime(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    return tm;
}

struct tm gw_gmtime(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    return tm;
}

// mktime also normalises the caller's record in place (32 January becomes 1 February), so tm must
// not be shared between threads during the call.
time_t gw_mktime(struct tm *tm)
{
    lock(&time_lock);
    time_t t = mktime(tm);
    unlock(&time_lock);
    return t;
}

size_t gw_strftime(char *s, size_t max, const char *format, const struct tm *tm)
{
    lock(&time_lock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A result of 0 can mean that the text and its NUL did not fit in max bytes; s is then not
    // usable.
    size_t n = strftime(s, max, format, tm);
#pragma GCC diagnostic pop
    unlock(&time_lock);
    return n;
}

int gw_rand(void)
{
    lock(&random_lock);
    int r = rand();
    unlock(&random_lock);
    return r;
}

int gw_gethostbyname(struct hostent *ent, const char *name, char **buff)
{
    size_t size = 1024;
    struct hostent local;
    struct hostent *result = nullptr;
    int herr = 0;

    *buff = static_cast<char *>(gw_native_malloc(size));
    int ret = gethostbyname_r(name, &local, *buff, size, &result, &herr);
    // ERANGE means the buffer was too small, so the lookup is repeated with 2048, 4096 and so on.
    while (ret == ERANGE) {
        size *= 2;
        *buff = static_cast<char *>(gw_native_realloc(*buff, size));
        ret = gethostbyname_r(name, &local, *buff, size, &result, &herr);
    }
    // A return of 0 with a null result means that no entry was found, so both are tested.
    if (ret == 0 && result != nullptr) {
        *ent = local;
        return 0;
    }
    log_error(herr, "Error while gw_gethostbyname occurs.");
    gw_native_free(*buff);
    *buff = nullptr;
    return -1;
}
