// The program status of the bridge: starting, running, shutting down. main
// (tablegate.cpp) moves it from starting to running once start-up is done;
// the signal path, the feeder and its companion move it to shutting down;
// every long-running loop of the bridge tests it.
//
// Threads: every bridge thread and the signal handler. The status is one
// lock-free atomic integer, so that the handler may read it.
#ifndef TABLEGATE_RUN_STATE_H
#define TABLEGATE_RUN_STATE_H

#include <atomic>

enum TablegateStatus : int { TG_STARTING = 0, TG_RUNNING = 1, TG_SHUTTING_DOWN = 2 };

static_assert(std::atomic<int>::is_always_lock_free, "the status is read in a signal handler");

// The status, a TablegateStatus. Read it through tablegate_is_running and
// change it through the functions below; a unit test that runs a loop of
// the bridge several times may store TG_STARTING between the runs.
extern std::atomic<int> tablegate_status;

// True while the program status is running. Async-signal-safe.
bool tablegate_is_running(void);
// Moves the status from starting to running: start-up is done. A status
// already shutting down stays so.
void tablegate_start_running(void);
// Moves the status to shutting down (final). Thread-safe and idempotent.
void tablegate_shut_down(void);

#endif
