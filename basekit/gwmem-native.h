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

// Sets the system allocator up for a long-running server with many
// short-lived threads; called first by basekit_init, before any thread
// is started. With glibc: at most ARENAS malloc arenas (see the .cpp).
void gw_native_init(void);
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
// Hands the memory that the allocator holds free, in every arena, back to
// the system. It walks all of the allocator's free memory under the arenas'
// locks, so it is for the end of a burst of work (a relay that ends), never
// for a message path. Nothing where the allocator has no such operation
// (or a sanitizer's allocator serves the process).
void gw_native_trim(void);
// Asks for one more trim, by the next gw_native_trim_if_asked: for memory
// that another thread frees later (rows a log writer still holds).
void gw_native_trim_later(void);
// Trims once if gw_native_trim_later was called since the last time; 1
// when it trimmed, else 0. For a thread that frees what others allocated,
// at a point where it has nothing to do.
int gw_native_trim_if_asked(void);

#define gw_malloc(size) gw_native_malloc(size)
#define gw_calloc(nmemb, size) gw_native_calloc((nmemb), (size))
#define gw_realloc(ptr, size) gw_native_realloc((ptr), (size))
#define gw_free(ptr) gw_native_free(ptr)
#define gw_strdup(str) gw_native_strdup(str)

// Allocates and zeroes one record of type T (plain data only).
#define gw_new(T) (static_cast<T *>(gw_native_calloc(1, sizeof(T))))

#endif
