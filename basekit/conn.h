// Connection: a buffered, locked wrapper around one non-blocking TCP socket.
//
// Writers append to an output buffer that is sent as far as the socket
// accepts (small writes may be held back below an output-buffering
// threshold); readers take whole units (a frame with a 4-byte big-endian
// length prefix, a line, a fixed count, a packet between marks) from an
// input buffer filled by one read at a time: of 4096 bytes, or of up to
// 32 KiB while the socket holds more than each read takes. A reader that
// forwards frames may instead look at the whole frames where they lie and
// consume them (conn_frames_view, conn_consume). Input buffered before end
// of file stays readable after it; the end-of-file and I/O-error flags
// never go back to 0.
//
// Threads: the input side and the output side have a lock each, so one
// thread may read while another writes; when both are needed the out-lock
// is taken first, and no operation holds a lock while it waits on the
// socket. Waits go through gwthread_pollfd and end early on gwthread_wakeup.
// A claimed connection takes no locks and belongs to its claiming thread.
// A connection registered with an FDSet is also served by the set's poller
// thread (poll_callback), which calls the owner's callback without a lock.
// Ownership: the creator destroys the connection, after every other user
// has finished with it; returned Octstrs belong to the caller.
//
// TLS: conn_start_tls makes a connection speak TLS (basekit/tls.h gives
// the contexts), and from then on every read and write, the FDSet's
// service included, goes through the session, without waiting, under a
// third lock taken after the other two (OpenSSL allows no two calls on one
// session at once), so that a reader and a writer may still share it.
// What callers may rely on:
// - After every read the input buffer holds all that the session has
//   decrypted; what is left of the stream is in the socket (or a part of
//   one record is in the session, whose rest is still to come to the
//   socket). So the socket's readability still says when there is more
//   to read, for conn_wait and for callers that poll the descriptor.
// - The output buffer counts the plain bytes that SSL_write has not taken
//   (a record encrypted but refused by the socket still counts): the
//   threshold, conn_outbuf_len and conn_write_pending mean what they mean
//   on plain TCP, and a caller that waits for POLLOUT on the descriptor
//   while output is pending is right to, since renegotiation is refused
//   and a write after the handshake never waits for a read. Should one
//   read or write need the other direction all the same (a TLS 1.3 key
//   update answered), conn_wait and the FDSet wait for that too.
// - The peer's close_notify and a close without one are both end of file,
//   as on plain TCP, and the input before it stays readable; an SSL error
//   sets the error flag after one error line naming OpenSSL's reason.
// - Socket writes use send(2) with MSG_NOSIGNAL: a closed peer is an
//   error, never SIGPIPE.
// - conn_start_tls turns Nagle's algorithm off (TCP_NODELAY): each record
//   goes out at once, small writes being coalesced by the output buffer
//   and its threshold.
// - conn_destroy sends the due output, makes one attempt at close_notify
//   without waiting for the answer (none after a failure), then frees the
//   session and closes the socket.
#ifndef BASEKIT_CONN_H
#define BASEKIT_CONN_H

#include "basekit/fdset.h"
#include "basekit/octstr.h"

struct Connection;

// Called by the poller thread of the FDSet a connection is registered with.
typedef void conn_callback_t(Connection *conn, void *data);
// Releases a callback argument when the registration ends.
typedef void conn_callback_data_destroyer_t(void *data);

// ---- Opening and ending -------------------------------------------------

// Takes over the socket `fd`, putting it into non-blocking mode. Null when
// that fails (the descriptor is then left to the caller).
Connection *conn_wrap_fd(int fd);
// Connects (blocking) to `host`:`port`, bound to local port `our_port` and
// interface `our_host` (null: any). Null after error lines on failure.
// REQUIRES: host != NULL.
Connection *conn_open_tcp_with_port(Octstr *host, int port, int our_port, Octstr *our_host);
// The same with local port 0.
Connection *conn_open_tcp(Octstr *host, int port, Octstr *our_host);
// Starts a non-blocking connect; the result's connect may still be pending
// (conn_check_connected), to be completed by conn_finish_connect once the
// socket is writable. Null after error lines on failure.
Connection *conn_open_tcp_nb_with_port(Octstr *host, int port, int our_port, Octstr *our_host);
Connection *conn_open_tcp_nb(Octstr *host, int port, Octstr *our_host);
// Unregisters the connection (waiting for the poller thread), makes one
// attempt to send due output without waiting (none after a failure, which
// was logged when it happened), closes the socket and
// releases everything. Null does nothing. Takes no lock: the caller must
// be the last user.
void conn_destroy(Connection *conn);
// Binds the connection to the calling thread for good: no locking from
// then on, and any other thread touching it ends the process.
// Panics: claimed twice ("Connection is being claimed twice!").
void conn_claim(Connection *conn);

// ---- Writing --------------------------------------------------------------
// Each returns 0 when no output is pending afterwards, 1 when some remains
// buffered, -1 on an I/O error (the error flag is then set).

int conn_write(Connection *conn, const Octstr *data);
int conn_write_data(Connection *conn, const char *data, long length);
// Sends the body's length as 4 bytes, most significant first, then the body.
int conn_write_withlen(Connection *conn, const Octstr *data);
// Sends all pending output, waiting for the socket without a time limit.
// 0 when all is sent, 1 when interrupted or woken first, -1 on error.
int conn_flush(Connection *conn);
// Sends as much pending output as the socket takes now, whatever the
// threshold, without waiting. 0 when nothing remains pending, 1 when some
// does, -1 on an I/O error. For writers that batch output and push it out
// before they wait for input.
int conn_write_pending(Connection *conn);
// Stores the threshold of pending output below which writes do not send,
// then sends if that is due.
void conn_set_output_buffering(Connection *conn, int size);

// ---- Reading --------------------------------------------------------------
// Each returns a new Octstr, or null when the unit is not complete yet
// (after one read from the socket); incomplete input stays buffered.

// Body of the next frame. A length of 0 gives an empty string. A negative
// length prefix is a framing error that ends the connection's reading for
// good: one error line names the length, the buffered input is dropped,
// the error flag is set, and from then on nothing more is read from the
// socket and every call returns null.
Octstr *conn_read_withlen(Connection *conn);
// 0 while the framing is sound; else the declared length of the frame that
// ended the reading.
long conn_bad_frame(Connection *conn);
// The largest frame body conn_read_withlen accepts; 0 (the default) for no
// limit. A frame that declares more is a framing error like a negative
// length, found before any of its body is buffered, but without a line of
// its own: the owner, which set the limit, knows the peer to name.
void conn_set_max_frame(Connection *conn, long bytes);
// The whole frames at the front of the available input, where they lie:
// `data` is the first length prefix and `length` covers every whole frame
// from there on, prefixes included, and nothing of a frame not yet whole.
struct ConnFrames {
    const char *data;
    long length;
};
// Fills `view` and returns the number of frames in it, reading the socket
// once when no frame is whole yet; 0 (an empty view) when none is after
// that. The frame limit and the negative prefix are met as by
// conn_read_withlen when such a frame comes first; one behind whole frames
// ends the view before it and is met once they have been consumed. The
// view stays valid until the next read, wait, consume or destroy of the
// connection: it is for a connection that only its caller reads.
long conn_frames_view(Connection *conn, ConnFrames *view);
// Passes over `bytes` of the available input, the front of the last view.
// Panics: more bytes than are available.
void conn_consume(Connection *conn, long bytes);
// Bytes before the next line feed, without one carriage return before it.
Octstr *conn_read_line(Connection *conn);
// Exactly `length` bytes; null at once for `length` <= 0.
Octstr *conn_read_fixed(Connection *conn, long length);
// All available input.
Octstr *conn_read_everything(Connection *conn);
// From `startmark` (negative: from the first available byte) to `endmark`,
// both included; input before the start mark is discarded.
Octstr *conn_read_packet(Connection *conn, int startmark, int endmark);

// ---- State and waiting ----------------------------------------------------

// Sends pending output or, when nothing could be sent, waits up to
// `seconds` (negative: no limit) for the socket and reads or sends what it
// allows. 0 after activity, 1 after the timeout or a wakeup, -1 on error
// (also on a hang-up, after buffering the last input).
int conn_wait(Connection *conn, double seconds);
int conn_eof(Connection *conn);
int conn_error(Connection *conn);
// Bytes of pending output / of available input.
long conn_outbuf_len(Connection *conn);
long conn_inbuf_len(Connection *conn);
// Bytes of room the output / input buffer holds, whatever is in it. A
// buffer that has drained keeps at most 64 KiB of the room a burst gave it.
long conn_outbuf_capacity(Connection *conn);
long conn_inbuf_capacity(Connection *conn);

// Registers the connection with `fdset`, which calls `callback(conn, data)`
// after serving the socket. On a second registration with the same set only
// the callback, argument and destroyer change (the old argument goes to the
// old destroyer when it differs). -1 for a closed socket or a registration
// with another set, else 0. REQUIRES: fdset != NULL.
int conn_register_real(Connection *conn, FDSet *fdset, conn_callback_t *callback, void *data,
                       conn_callback_data_destroyer_t *destroyer);
#define conn_register(conn, fdset, callback, data)                                                 \
    conn_register_real((conn), (fdset), (callback), (data), nullptr)
// Ends the registration (waiting for the poller thread unless called from
// it) and passes the argument to its destroyer. Must not be called while
// holding anything the poller's callbacks need.
void conn_unregister(Connection *conn);

// 0 when connected, -1 while a non-blocking connect is pending.
int conn_check_connected(Connection *conn);
// Reads the socket's pending error: 0 when the connect succeeded (pending
// is cleared), else -1 after an error line.
int conn_finish_connect(Connection *conn);
// The socket descriptor (-1 after close); 0 for a null connection.
int conn_descriptor(Connection *conn);

// ---- TLS --------------------------------------------------------------------

struct TlsContext;
// Makes the connection speak TLS from now on, in the role of `ctx` (server
// or client); a client checks that the peer's certificate is issued for
// `host_to_verify` (null: the chain only). Must come before any byte is
// read or written on the connection, and after a non-blocking connect has
// been finished (conn_finish_connect). 0, or -1 with *reason set (a new
// Octstr, the caller's; `reason` may be null).
int conn_start_tls(Connection *conn, TlsContext *ctx, const Octstr *host_to_verify,
                   Octstr **reason);
// Runs the TLS handshake of a connection that conn_start_tls set up,
// waiting on the socket up to `seconds` in all. 0 once it is complete (also
// when it was complete already); -1 with *reason set when it failed (the
// verification's verdict, "the peer closed the connection during the TLS
// handshake", "the peer does not speak TLS", "no TLS handshake within N
// s", or OpenSSL's reason), or when the thread was woken (gwthread_wakeup)
// first (reason "interrupted"). After -1 the connection's error flag is set.
int conn_tls_handshake(Connection *conn, double seconds, Octstr **reason);
// 1 when the connection speaks TLS, else 0.
int conn_is_tls(Connection *conn);
// "TLSv1.3 TLS_AES_256_GCM_SHA384" after the handshake, else null (a new Octstr).
Octstr *conn_tls_description(Connection *conn);
// The secure-transport set-up entry of the connection layer: initialises
// OpenSSL once for the process and logs at info level "SSL initialized:
// <OpenSSL version>" that once. Idempotent.
void conn_config_ssl(void);

#endif
