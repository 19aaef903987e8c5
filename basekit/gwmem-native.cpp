// Memory module: the system allocator with fatal failures.
#include "basekit/gwmem-native.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Whether glibc's allocator serves the process. Under a sanitizer the
// sanitizer's allocator serves every request, and glibc's trimming, which
// would walk arenas that were never set up, crashes.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GW_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GW_SANITIZER_ALLOCATOR 1
#endif
#if defined(__GLIBC__) && !defined(GW_SANITIZER_ALLOCATOR)
#define GW_GLIBC_MALLOC 1
#include <malloc.h>
#endif

#include "basekit/log.h"

namespace {

// glibc gives each thread an arena of its own, up to eight per core, and
// keeps what a thread freed resident in it: the top of a thread's arena is
// never given back by malloc_trim, only the main arena's is. Measured with
// two relays streaming echoed messages (bench/soak_bench) and a trim after
// the load: with the default number of arenas the bridge stayed 7 MB
// above idle; with 4 arenas 9 MB; with 2 arenas 1.6 MB, at the same
// throughput as with the default; with 1 arena 2.2 MB, but 40% fewer
// messages per second, since every thread then contends for one lock.
[[maybe_unused]] constexpr int ARENAS = 2;

// Set by gw_native_trim_later, taken by gw_native_trim_if_asked.
std::atomic<bool> trim_asked{false};

} // namespace

void gw_native_init(void)
{
#if defined(GW_GLIBC_MALLOC)
    mallopt(M_ARENA_MAX, ARENAS);
#endif
}

void *gw_native_malloc(size_t size)
{
    gw_assert(size > 0);
    void *ptr = std::malloc(size);
    if (ptr == nullptr)
        log_panic(errno, "Memory allocation failed");
    return ptr;
}

void *gw_native_calloc(int nmemb, size_t size)
{
    gw_assert(size > 0);
    gw_assert(nmemb > 0);
    void *ptr = std::calloc(static_cast<size_t>(nmemb), size);
    if (ptr == nullptr)
        log_panic(errno, "Memory allocation failed");
    return ptr;
}

void *gw_native_realloc(void *ptr, size_t size)
{
    gw_assert(size > 0);
    void *new_ptr = std::realloc(ptr, size);
    if (new_ptr == nullptr)
        log_panic(errno, "Memory re-allocation failed");
    return new_ptr;
}

void gw_native_free(void *ptr) { std::free(ptr); }

char *gw_native_strdup(const char *str)
{
    gw_assert(str != NULL);
    size_t size = std::strlen(str) + 1;
    char *copy = static_cast<char *>(gw_native_malloc(size));
    std::memcpy(copy, str, size);
    return copy;
}

void gw_native_trim(void)
{
#if defined(GW_GLIBC_MALLOC)
    // free() gives back only memory at the top of a heap; malloc_trim(0)
    // also releases the free pages inside the heaps of every arena.
    malloc_trim(0);
#endif
}

void gw_native_trim_later(void) { trim_asked.store(true); }

int gw_native_trim_if_asked(void)
{
    if (!trim_asked.exchange(false))
        return 0;
    gw_native_trim();
    return 1;
}
