// The relay: the two threads that copy every Msg between an admitted
// front-end and its record's own core connection (see link.h), logging MT
// messages on the way in and MO messages and delivery reports on the way
// out, and the accepting of a front-end into its record.
//
// Threads: main accepts a front-end and checks its address and the room
// for its relay, and nothing more; the relay thread ("tablegate:function",
// one per admitted front-end) runs the front-end's TLS handshake when the
// port speaks TLS, connects to the core, starts its companion
// ("tablegate:corehub_to_textgate") and reads the front-end; the companion
// reads the core.
//
// Ownership: the relay thread releases its record after joining its
// companion. The list of live relay records is guarded by its own lock, so
// that main can stop every relay at shutdown while relays come and go.
#ifndef TABLEGATE_RELAY_H
#define TABLEGATE_RELAY_H

struct Boxc;

// Accepts the front-end waiting on the listening socket `fd` and makes its
// record (the caller's). Null when none was waiting any more; when the
// accept failed (*accept_errno then holds its errno, not logged: the
// accept loop logs the episode); or when the front-end was refused and
// closed, after its line: its address by box-allow-ip / box-deny-ip, or
// its relay for want of descriptors (see admission.h).
[[nodiscard]] Boxc *accept_boxc(int fd, int *accept_errno);

// Body of a relay thread: relays the accepted front-end of the record
// `arg` (taken over) until either side ends, the core orders a shutdown or
// the program leaves running. With textgate-port-ssl the front-end's TLS
// handshake comes first (within ssl-handshake-timeout): a failure logs
// "Front-end connection from <ADDR> refused: TLS handshake failed: REASON"
// and ends the thread, before any core connection is opened. The record is
// listed (relays_stop_all wakes it) from the start of the thread, and the
// front-end counts as connected from the end of its handshake.
void run_tablegate(void *arg);

// The list of live relays: created by main before the first relay starts,
// destroyed after the last has been joined.
void relays_init(void);
void relays_shutdown(void);
// Stops every live relay: clears its flag and wakes both of its threads.
void relays_stop_all(void);

#endif
