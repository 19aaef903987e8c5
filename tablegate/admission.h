// Admission of front-ends by descriptors: the accept loop takes on a
// front-end only while the process keeps enough descriptors free for what
// must go on at the limit (the store's connections and journal, the log
// files, the status port's connections, the feeder's reconnect); a
// front-end that would cut into that reserve is closed at once. A failed
// accept starts an episode: the loop pauses (50 ms doubling to 1 s between
// tries), one line says the failures began and one, when accepting works
// again, how many there were. The module also holds three spare
// descriptors (on /dev/null), which it gives up while accepts fail for want
// of descriptors, so that a settlement (SQLite's journal and its directory)
// and the log find what they need.
//
// The open descriptors are counted in /proc/self/fd and the limit read
// with getrlimit at each look, so a limit changed while the bridge runs
// (prlimit) counts at once; only a look that found no room stands for
// 0.1 s, so that a flood of connecting front-ends costs no count each.
//
// Threads: main only (the accept loop and accept_boxc).
#ifndef TABLEGATE_ADMISSION_H
#define TABLEGATE_ADMISSION_H

// What a relay costs beyond its accepted socket: its own core connection
// and the wakeup pipes of its two threads.
constexpr long RELAY_DESCRIPTORS = 5;

// Opens the spare descriptors and logs the budget; `reserve` descriptors are
// kept free of front-ends.
void admission_init(long reserve);
// Closes the spares.
void admission_shutdown(void);

// The descriptors of the process as last looked at.
struct DescriptorCount {
    long open;    // in use, the spare included
    long limit;   // the soft RLIMIT_NOFILE; -1: none
    long reserve; // kept free of front-ends
};
// True when one more relay fits: its accepted socket is open, and its
// RELAY_DESCRIPTORS more still leave the reserve free. *count (not null)
// says what was found.
[[nodiscard]] bool admission_room_for_relay(DescriptorCount *count);
// Logs the refusal of the front-end at `ip` with `count`: a line naming it,
// at most one a second; those in between are counted and told in the next
// line, or by admission_tick.
void admission_refused(const char *ip, const DescriptorCount &count);
// Called by the accept loop after each poll: tells the refusals not yet
// told once their second has passed.
void admission_tick(void);

// Before an accept: false while an episode of failed accepts goes on and
// the spares cannot be taken back (the process is still at its limit): the
// caller pauses admission_pause() seconds instead of accepting.
[[nodiscard]] bool admission_may_accept(void);
// A failed accept with errno `err`: logs the first of an episode, gives up
// the spares for EMFILE and ENFILE, and returns the pause before the next try.
[[nodiscard]] double admission_accept_failed(int err);
// The pause before the next try while an episode goes on.
[[nodiscard]] double admission_pause(void);
// An accept that worked: ends an episode with its line.
void admission_accept_worked(void);

#endif
