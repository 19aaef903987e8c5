// The link: one record (Boxc) per connection pair, a front-end's and its
// own core connection for a relay, or the feeder's core connection alone,
// and what travels over them: framed, packed messages under the
// max-message-size limit in both directions, and the flush of what is
// still buffered when the record ends.
//
// Threads: the thread that made a record and its companion. Each
// Connection is read by one thread and written by the other; the
// Connection locks each side. A record's `active` flag is an atomic
// integer that either thread clears to stop both.
//
// Ownership: a Boxc owns both its connections and both strings; the thread
// that made it releases it after joining its companion.
#ifndef TABLEGATE_LINK_H
#define TABLEGATE_LINK_H

#include <ctime>

struct Connection;
struct Octstr;
struct Msg;

struct Boxc {
    Connection *frontend_conn; // null in the feeder's record
    Connection *core_conn;
    time_t connected_at;
    Octstr *peer_address; // null in the feeder's record
    int active;           // accessed only through boxc_active / boxc_stop
    Octstr *identity;
    long thread;    // the thread that made the record
    long companion; // its companion thread, -1 until started
    // Monotonic time of the front-end's last message (or of its connect),
    // kept while frontend-idle-timeout is set.
    double heard_at;
    // 1 when the relay ends because the front-end sent nothing for too long.
    int went_idle;
};

// New active record owned by the caller; takes over `frontend_conn` and
// `peer_address` (both may be null). Its thread is the calling thread.
Boxc *boxc_create(Connection *frontend_conn, Octstr *peer_address);
// Sends each present connection what is still buffered for it (two seconds
// at most for both), closes it and frees the record. Null does nothing.
void boxc_destroy(Boxc *boxc);
// 1 while the record is to go on. Thread-safe.
int boxc_active(Boxc *boxc);
// Stops the record's threads at their next test. Thread-safe.
void boxc_stop(Boxc *boxc);
// The one name of the record's peer in the bridge's log lines, which put it
// in angle brackets: the front-end's address ("<127.0.0.1>"), or "feeder"
// for the feeder's own record. The frame-limit lines name the far end of a
// connection instead: "box <address>", or "corehub" for the core side.
const char *boxc_peer_name(const Boxc *boxc);

// Packs `msg` (borrowed) and writes it framed to `conn`. Returns 0, or -1
// after an error line naming the record's peer (-1 without a line when
// `conn` has failed before: a lost connection is reported once, not once
// per message); a packed message above max-message-size is not sent: -2
// after its error line.
[[nodiscard]] int send_msg(Connection *conn, Boxc *boxc, Msg *msg);
// Applies max-message-size to what `conn` (one of the record's) reads.
void boxc_limit_frames(Connection *conn);
// After a failed read of `conn`: when a frame above max-message-size ended
// it, logs the error line naming the peer ("box <address>" for a front-end,
// "corehub" for a core connection) and the declared length.
void report_oversized_frame(Connection *conn, Boxc *boxc);
// Returns the next Msg from `conn` (new, the caller's), waiting a second
// at a time while the record is active; null on a read failure, once the
// record has been stopped, or, on the front-end connection with
// frontend-idle-timeout set, once the front-end has sent nothing for that
// long (logged, went_idle set).
[[nodiscard]] Msg *receive_msg(Connection *conn, Boxc *boxc);

// ---- Frames: what a relay forwards --------------------------------------
// A relay forwards most messages without looking inside: it takes the kind
// of each frame from the body's first field where the frame lies in the
// input buffer, and writes every run of frames that need nothing more on
// as they came, in one piece. Only the kinds whose fields it needs are
// unpacked, one frame at a time.

// One frame read by a relay.
struct RelayFrame {
    Octstr *body; // as it came, without its length prefix; the frame's
    long kind;    // the message kind (the body's first field)
    // 1 when the body is exactly what packing its message gives (every
    // field whole, nothing after the last, UUIDs in lower-case text), so
    // that writing the body is writing the message.
    int plain;
    Msg *msg; // unpacked, the frame's: for the kinds asked for, and for
              // every body that is not plain; else null
};

// Bit of `kind` in the `unpack_kinds` and `pass_kinds` of receive_frame.
constexpr unsigned frame_kind_bit(long kind) { return 1u << kind; }
// The kind of the message in `body` when the body is plain (see
// RelayFrame); -1 when it is not, and only unpacking can tell what it
// holds or why it is invalid.
long frame_plain_kind(const Octstr *body);
// Reads the next frame from `conn` into `frame` like receive_msg reads a
// Msg, with its log lines, but without a time-out of its own: with nothing
// to read it blocks until input arrives, the thread is woken
// (gwthread_wakeup, which stopping a relay does), or the front-end's idle
// deadline is due. Unpacks the kinds whose bit is in `unpack_kinds`.
// Plain frames of the kinds in `pass_kinds` (and not in `unpack_kinds`)
// are not returned: they go on to the record's other connection as they
// came, in runs (counted, with the relay's line for each short message of
// a front-end, and with the record's write-failure line), in their order
// among the frames that are returned.
// 0 with the frame (released by frame_release), -1 when the relay is to
// end (the frame then holds nothing).
[[nodiscard]] int receive_frame(Connection *conn, Boxc *boxc, unsigned unpack_kinds,
                                unsigned pass_kinds, RelayFrame *frame);
// Writes the frame to `conn` (the body as it came when plain, else its
// message packed), under the same rules and with the same lines and
// results as send_msg.
[[nodiscard]] int send_frame(Connection *conn, Boxc *boxc, const RelayFrame *frame);
// Releases what the frame holds. Null does nothing.
void frame_release(RelayFrame *frame);

#endif
