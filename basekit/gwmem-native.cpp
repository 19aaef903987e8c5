// Memory module: the system allocator with fatal failures.
#include "basekit/gwmem-native.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "basekit/log.h"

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
