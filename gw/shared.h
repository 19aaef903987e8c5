// Core link: the client side of a box's connection to the core (corehub):
// opening it, reading one framed Msg at a time with a time-out, writing
// and delivering Msgs, and a process-wide default core connection.
//
// Every message on the link is a Msg body inside a 4-byte big-endian length
// frame. The connection is plain TCP, or TLS when it is opened with `ssl`
// set: the core's certificate is then verified with the client context of
// corehub_tls_configure and must be issued for the host connected to. A
// connection may be read by one thread while another writes it (the
// Connection locks each direction). The default connection is opened and
// closed by the main thread while no other thread uses it; in between any
// thread may read or write it. The TLS settings are written by the main
// thread at start-up before any connection is opened, and only read after.
// Ownership: a returned Connection or Msg belongs to the caller; closing a
// connection after a failed read is the caller's business.
#ifndef GW_SHARED_H
#define GW_SHARED_H

#include "basekit/conn.h"
#include "basekit/octstr.h"
#include "gw/msg.h"

struct TlsContext;

// The TLS side of the core connections opened with `ssl` set: the client
// context `ctx` (borrowed: it must outlive every such connection; null:
// none) and the time a handshake may take in all. Called by the main
// thread at start-up, before any core connection is opened, and with null
// after the last one is closed.
void corehub_tls_configure(TlsContext *ctx, double handshake_seconds);

// Opens a TCP connection to `host`:`port`, bound to the interface
// `our_host` when it is not null. With `ssl` set the connection then
// speaks TLS: the handshake with the context of corehub_tls_configure,
// verifying that the core's certificate is issued for `host`, within the
// configured time. On success logs "Connected to corehub at %s port %d."
// (and, with TLS, a debug line naming the protocol) and returns the
// connection; null on failure: the connection module has logged why the
// connect failed, or a failed handshake has had its error line "Could not
// connect to corehub at HOST port PORT: TLS handshake failed: REASON". A
// connect or handshake cut short by gwthread_wakeup returns null after a
// debug line. REQUIRES: host != NULL.
Connection *connect_to_corehub_real(Octstr *host, int port, int ssl, Octstr *our_host);

// Reads one framed Msg from `conn`, waiting at most `seconds` each time
// the input runs dry. 0 and a new Msg in *msg; 1 (and null) when a wait
// passed without a complete message or was woken; -1 (and null) after one
// error line when the connection failed, was closed, or sent a body that
// is not a message; after a framing error (conn_bad_frame) -1 without a
// line of its own. REQUIRES: conn != NULL, msg != NULL.
int read_from_corehub_real(Connection *conn, Msg **msg, double seconds);
// True, after its error line, when the read side of `conn` failed or the
// peer closed it: the end of every reader of a core connection.
bool read_from_corehub_ended(Connection *conn);

// Packs `msg`, writes it framed to `conn` and always destroys it. A failed
// write logs "Couldn't write Msg to corehub.". REQUIRES: conn, msg not null.
void write_to_corehub_real(Connection *conn, Msg *msg);

// Packs `msg` and writes it framed to `conn`: 0 and `msg` destroyed, or -1
// after "Couldn't deliver Msg to corehub." with `msg` left to the caller.
// REQUIRES: conn, msg not null.
int deliver_to_corehub_real(Connection *conn, Msg *msg);

// The default core connection. Opening panics with "Couldn't connect to
// the corehub." when the connect fails; closing destroys the connection
// (nothing when none is open).
void connect_to_corehub(Octstr *host, int port, int ssl, Octstr *our_host);
void close_connection_to_corehub(void);
// The operations above on the default connection. REQUIRES: it is open.
int read_from_corehub(Msg **msg, double seconds);
void write_to_corehub(Msg *msg);
int deliver_to_corehub(Msg *msg);

// 0 when `date` is a UTC time stamp "YYYY-MM-DDTHH:MM:SSZ" with its fields
// in range; otherwise the warning "parse_date: not an ISO date" and -1.
// REQUIRES: date != NULL.
int parse_date(const Octstr *date);

#endif
