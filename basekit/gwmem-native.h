// Memory module: thin wrappers around the system allocator.
//
// Every allocation, reallocation and release in the system goes through
// these functions (usually through the gw_malloc family of macros). None of
// them ever returns null: a zero-sized request is an assertion failure and
// an allocator failure is a panic carrying errno, so callers never test the
// result. All functions are as thread-safe as the system allocator and take
// no lock of their own.
#ifndef BASEKIT_GWMEM_NATIVE_H
#define BASEKIT_GWMEM_NATIVE_H

#include <cstddef>

// Returns `size` bytes of uninitialised memory. REQUIRES: size > 0.
void *gw_native_malloc(size_t size);
// Returns `nmemb * size` bytes of zeroed memory. REQUIRES: nmemb > 0, size > 0.
void *gw_native_calloc(int nmemb, size_t size);
// Resizes `ptr` (may be null) to `size` bytes. REQUIRES: size > 0.
void *gw_native_realloc(void *ptr, size_t size);
// Releases `ptr`; null does nothing.
void gw_native_free(void *ptr);
// Returns a new copy of the NUL-terminated `str`. REQUIRES: str != NULL.
char *gw_native_strdup(const char *str);

#define gw_malloc(size) gw_native_malloc(size)
#define gw_calloc(nmemb, size) gw_native_calloc((nmemb), (size))
#define gw_realloc(ptr, size) gw_native_realloc((ptr), (size))
#define gw_free(ptr) gw_native_free(ptr)
#define gw_strdup(str) gw_native_strdup(str)

// Allocates and zeroes one record of type T (plain data only).
#define gw_new(T) (static_cast<T *>(gw_native_calloc(1, sizeof(T))))

#endif
