// Threads: every thread of the system runs through this module.
//
// Design. Each thread gets a number (main is 0; numbers grow and are not
// reused while the counter runs on) and sits in slot number % 1024 of the
// thread table, so at most 1024 threads exist at once. Each has a wakeup
// pipe: every wait on time or on a descriptor (gwthread_sleep,
// gwthread_pollfd, gwthread_poll) also polls the pipe's read end, and
// gwthread_wakeup writes one byte to the write end, so a wait can always be
// cut short from another thread. A wakeup sent while the thread does not wait
// ends its next wait at once; several collapse into one. Platform threads are
// detached; gwthread_join is the module's own mechanism (condition variables
// on the table lock, broadcast by the ending thread's clean-up).
//
// Signals: threads started from the main thread block SIGHUP, SIGTERM,
// SIGQUIT and SIGINT, and pass the mask on to the threads they start, so
// only the main thread receives them.
//
// Thread safety: all operations are thread-safe; gwthread_init and
// gwthread_shutdown run on the main thread while no other thread uses the
// module.
#ifndef BASEKIT_GWTHREAD_H
#define BASEKIT_GWTHREAD_H

#include <poll.h>

#ifndef GW_MODULE
#define GW_MODULE __FILE__
#endif

typedef void gwthread_func_t(void *arg);

// Step 4 of the library initialisation: registers the caller as "main".
void gwthread_init(void);
// Step 4 of the library shutdown: reports threads still running.
void gwthread_shutdown(void);

// Starts `func(arg)` in a new thread named `name` (not copied: static
// storage). Returns the new thread's number, or -1 after a log line.
long gwthread_create_real(gwthread_func_t *func, const char *name, void *arg);
// The thread is named "<source path without extension>:<function>", as in
// "basekit/fdset:poller".
#define gwthread_create(func, arg) gwthread_create_real((func), GW_MODULE ":" #func, (arg))

// Returns when thread `thread` has ended; at once if no live thread has
// that number. REQUIRES: thread >= 0.
void gwthread_join(long thread);
// Returns when every thread running `func` at the time of the call has ended.
void gwthread_join_every(gwthread_func_t *func);
// Joins every thread except the caller.
void gwthread_join_all(void);

// Registers `hook`, which every thread this module started runs as it ends
// (its function returned, or it was cancelled), before its joiners are
// told: for a library's per-thread state that the platform would free only
// after the thread is gone, when a join has already returned and the
// process may be ending. At most 4 hooks; one registered twice runs once.
// Panics: a fifth hook.
void gwthread_at_thread_end(void (*hook)(void));

// Returns the caller's number, -1 for a thread this module did not start.
long gwthread_self(void);
// Stores the caller's number and process id.
void gwthread_self_ids(long *tid, long *pid);
long gwthread_self_pid(void);

// Interrupts the current or next wait of `thread` (ignored when it does not
// exist). REQUIRES: thread >= 0.
void gwthread_wakeup(long thread);
void gwthread_wakeup_all(void);

// Sleeps `seconds` (negative: without limit) or until woken.
void gwthread_sleep(double seconds);
// The same with microsecond resolution.
void gwthread_sleep_micro(double seconds);
// Waits for `events` on `fd` for `timeout` seconds (negative: without limit).
// Returns fd's returned events, 0 on time-out or wakeup, -1 on error or
// interruption by a signal. A wakeup that comes with events on fd is left
// pending and ends the caller's next wait at once.
int gwthread_pollfd(int fd, int events, double timeout);
// poll(2) over `fds` plus the wakeup pipe. Returns poll's count (which
// includes the wakeup entry when it fired), or -1.
int gwthread_poll(struct pollfd *fds, long numfds, double timeout);

// Cancels `thread`. Returns the platform's result, -1 when no such thread.
int gwthread_cancel(long thread);
// Always 1: every signal is handled by whoever asks.
int gwthread_handles_signal(long signal);
// Logs each signal 1..32 the caller does not block. Returns 0, or -1.
int gwthread_dumpsigmask(void);

#endif
