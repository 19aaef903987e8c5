// UUIDs: 128-bit identifiers in the RFC 4122 layout, 16 bytes with every
// field most significant byte first: time low (bytes 0-3), time mid (4-5),
// time high and version (6-7, version in the top 4 bits), clock sequence
// and variant (8-9, variant in the top bits), node (10-15). The text form
// is 36 lower-case hex characters in groups 8-4-4-4-12 joined by hyphens.
//
// A uuid_t is plain storage owned by its holder; nothing here allocates.
// Generation gives version 4 while the random device opened by uuid_init
// is there, and falls back to the time-based generator (version 1).
//
// Thread safety: every operation may be called from any thread, also from
// threads the thread module did not start. Version 4 ids come from a
// generator of each thread's own, seeded from the kernel and seeded anew
// in a forked child, so they take no lock; the time-based generator's
// state sits behind one process-wide lock. Concurrent callers never get
// the same UUID. uuid_init and uuid_shutdown run while no other thread does.
#ifndef BASEKIT_UUID_H
#define BASEKIT_UUID_H

#include <ctime>
#include <sys/time.h>

typedef unsigned char uuid_t[16];

// Length of the text form without its NUL; buffers need UUID_STR_LEN + 1.
#define UUID_STR_LEN 36

// First step of the library start: opens the random source and seeds the
// pseudo-random generator.
void uuid_init(void);
// Library end: closes the random device if one is open; a later uuid_init
// opens it afresh.
void uuid_shutdown(void);

// Version 4 when a random device is open, version 1 otherwise.
void uuid_generate(uuid_t out);
// Version 4: random bytes from the calling thread's generator with the
// version and variant bits set. Lock-free.
void uuid_generate_random(uuid_t out);
// Version 1: time stamp, clock sequence and a random node with its top bit
// set. Strictly increasing time stamps while the clock does not go back.
void uuid_generate_time(uuid_t out);

// Writes the 36-character text form and a NUL into `out` (at least 37 bytes).
void uuid_unparse(const uuid_t uu, char *out);
// Parses the text form (either case). Returns 0, or -1 when `in` is not
// exactly a UUID text, leaving `uu` unchanged.
int uuid_parse(const char *in, uuid_t uu);

void uuid_copy(uuid_t dst, const uuid_t src);
// Sets all 16 bytes to 0.
void uuid_clear(uuid_t uu);
// 1 when all 16 bytes are 0, else 0.
int uuid_is_null(const uuid_t uu);
// Orders by time low, time mid, time high and version, clock sequence
// (-1 or 1 on the first difference), then by the node bytes (memcmp sign).
int uuid_compare(const uuid_t uu1, const uuid_t uu2);

// Creation time of a version 1 UUID in seconds; also stores seconds and
// microseconds in *ret_tv when it is not null.
time_t uuid_time(const uuid_t uu, struct timeval *ret_tv);
// The version: the top 4 bits of time high and version.
int uuid_type(const uuid_t uu);
// 0 (top bit 0), 1 (bits 10), 2 (bits 110) or 3 (bits 111) from the
// clock sequence's top bits.
int uuid_variant(const uuid_t uu);

#endif
