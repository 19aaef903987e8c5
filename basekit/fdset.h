// FDSet: a set of descriptors served by a poller thread of its own.
//
// Each entry is a descriptor with its requested poll events, a callback and
// the callback's argument. The poller thread ("basekit/fdset:poller") waits
// on all entries at once and calls an entry's callback, in the poller
// thread, with the descriptor, the returned events and the argument when the
// descriptor has events, or with POLLERR when the entry has been idle for
// longer than the set's timeout (reported again on every later cycle until
// the entry sees an event or is unregistered).
//
// Threads: the set's fields belong to the poller thread alone. Called from
// any other thread, an operation hands an action to the poller through a
// queue and wakes it: fdset_register returns at once, every other operation
// waits until its change is in force. Called from the poller thread (from a
// callback), an operation changes the set directly, so a callback may
// register, listen and unregister on its own set; it must never destroy its
// own set. The descriptors themselves are borrowed and never closed here.
#ifndef BASEKIT_FDSET_H
#define BASEKIT_FDSET_H

#include <poll.h>

struct FDSet;

// Callback of an entry: descriptor, returned events, callback argument.
typedef void fdset_callback_t(int fd, int revents, void *data);

// New set whose entries time out after `timeout` seconds of idleness (0 or
// less: never), with its poller thread running. Null after an error line
// when the thread cannot be started.
FDSet *fdset_create_real(long timeout);
// A set without idle timeout.
#define fdset_create() fdset_create_real(0)

// Stops the poller thread and waits for it to end, then releases the set
// (a warning when entries remain). Null does nothing.
void fdset_destroy(FDSet *set);

// Adds `fd` asking for `events` (poll events). The caller registers a
// descriptor at most once. Asynchronous from other threads than the poller.
// REQUIRES: set != NULL.
void fdset_register(FDSet *set, int fd, int events, fdset_callback_t *callback, void *data);

// Sets the requested event bits of `fd` that `mask` covers to their values
// in `events`; the other bits stay. A warning when `fd` is not registered.
// REQUIRES: set != NULL.
void fdset_listen(FDSet *set, int fd, int mask, int events);

// Removes `fd`; from the poller thread during a scan the removal takes
// effect after the scan, and the entry's callback is no longer called. A
// warning when `fd` is not registered. REQUIRES: set != NULL.
void fdset_unregister(FDSet *set, int fd);

// Stores `timeout` seconds as the idle timeout and as the limit of each
// wait (0: waits return at once; negative: no limit; neither reports idle
// entries). REQUIRES: set != NULL.
void fdset_set_timeout(FDSet *set, long timeout);

#endif
