// The link: the record of one connection pair (Boxc), the framed send and
// receive of messages on its connections, the frame limit, and the flush
// of what is still buffered when a record ends. The relays use it for each
// admitted front-end and its core connection, the feeder for its own core
// connection. Threads touching this file: every relay thread and its
// companion, and the feeder and its companion; each connection is read by
// one thread and written by the other, and either thread clears a record's
// atomic `active` flag to stop both.
#include "tablegate/link.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>

#include <atomic>

#include "basekit/conn.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "gw/shared.h"
#include "tablegate/status.h"
#include "tablegate/tablegate.h"

namespace {

// How long a record that ends may spend sending its peers what they were
// already promised before its connections are closed.
constexpr double FLUSH_SECONDS = 2.0;
// How soon a relay retries a peer that has not taken all of its output.
constexpr double RELAY_RETRY_SECONDS = 0.01;
// Output a relay lets wait for a peer before it stops reading the other
// side, in largest messages (max-message-size).
constexpr long RELAY_OUTPUT_MESSAGES = 4;
// How long a peer may take nothing of its waiting output before the relay
// ends: far beyond any pause of a working peer, short enough that a hung
// one does not hold its sender forever.
constexpr double PEER_STALL_SECONDS = 60.0;

// Sends what is still buffered for the record's peers, both at once, until
// `deadline` at most, so that neither side uses up the other's time; output
// a peer does not take by then is dropped with a warning.
void flush_pending_output(Boxc *boxc, double deadline)
{
    Connection *conns[2] = {boxc->frontend_conn, boxc->core_conn};
    for (;;) {
        struct pollfd fds[2];
        long n = 0;
        for (Connection *conn : conns) {
            if (conn == nullptr || conn_error(conn) || conn_write_pending(conn) != 1)
                continue;
            fds[n].fd = conn_descriptor(conn);
            fds[n].events = POLLOUT;
            fds[n].revents = 0;
            n++;
        }
        double left = deadline - gw_monotonic_seconds();
        if (n == 0 || left <= 0)
            break;
        if (gwthread_poll(fds, n, left) < 0 && errno != EINTR)
            break;
    }
    for (Connection *conn : conns) {
        // A connection that failed has said so; what it held is lost with it.
        long unsent = conn == nullptr || conn_error(conn) ? 0 : conn_outbuf_len(conn);
        if (unsent > 0)
            log_warning(0, "Dropping %ld bytes of output that box <%s> did not take before closing",
                        unsent, boxc_peer_name(boxc));
    }
}

// While the peer behind `out` does not take its output, waits for it
// instead of reading more for it, so that the sender is held back by TCP
// rather than by the bridge's memory. false when the record is to end: it
// was stopped, `out` failed, or its peer has taken nothing for
// PEER_STALL_SECONDS (logged).
bool wait_for_peer(Connection *out, Boxc *boxc)
{
    long pending = conn_outbuf_len(out);
    long bound = RELAY_OUTPUT_MESSAGES * tablegate_settings.max_message_size;
    if (pending <= bound)
        return true;
    double progress_at = gw_monotonic_seconds();
    while (pending > bound) {
        if (!boxc_active(boxc) || conn_error(out))
            return false;
        gwthread_pollfd(conn_descriptor(out), POLLOUT, 1.0);
        if (conn_write_pending(out) < 0)
            return false;
        long now_pending = conn_outbuf_len(out);
        if (now_pending < pending) {
            progress_at = gw_monotonic_seconds();
        } else if (gw_monotonic_seconds() - progress_at >= PEER_STALL_SECONDS) {
            log_warning(0,
                        "Box <%s>: the %s has taken nothing for %.0f s (%ld bytes waiting), "
                        "ending the relay",
                        boxc_peer_name(boxc), out == boxc->core_conn ? "core" : "front-end",
                        PEER_STALL_SECONDS, now_pending);
            return false;
        }
        pending = now_pending;
    }
    return true;
}

// True (after its line) when `conn` is the record's front-end connection
// and the front-end has sent no message for frontend-idle-timeout seconds.
bool frontend_went_idle(Connection *conn, Boxc *boxc)
{
    long timeout = tablegate_settings.frontend_idle_timeout;
    if (timeout <= 0 || conn != boxc->frontend_conn || boxc->peer_address == nullptr)
        return false;
    if (gw_monotonic_seconds() - boxc->heard_at < (double)timeout)
        return false;
    log_warning(0,
                "Relay of front-end <%s> ends: nothing received for %ld s "
                "(frontend-idle-timeout)",
                boxc_peer_name(boxc), timeout);
    bridge_counters.frontends_idle_closed++;
    boxc->went_idle = 1;
    return true;
}

// How the frame-limit lines name the far end of one of the record's
// connections (new): "box <peer>" for the front-end, "corehub" for the core.
Octstr *far_end_name(Connection *conn, Boxc *boxc)
{
    if (conn == boxc->frontend_conn && boxc->peer_address != nullptr)
        return octstr_format("box <%s>", boxc_peer_name(boxc));
    return octstr_create("corehub");
}

// Writes one packed body framed to `conn`, one of the record's, and
// counts it when the record is a relay's; the results of send_msg.
int write_body(Connection *conn, Boxc *boxc, const Octstr *body, long kind)
{
    long limit = tablegate_settings.max_message_size;
    if (octstr_len(body) > limit) {
        Octstr *peer = far_end_name(conn, boxc);
        log_error(0, "Message of %ld bytes for %s exceeds max-message-size %ld, not sending",
                  octstr_len(body), octstr_get_cstr(peer), limit);
        octstr_destroy(peer);
        return -2;
    }
    long bytes = octstr_len(body) + 4;
    if (conn_write_withlen(conn, body) == -1) {
        log_error(0, "Couldn't write Msg to box <%s>, disconnecting", boxc_peer_name(boxc));
        return -1;
    }
    // The feeder's record has no front-end: only relays are counted here.
    if (boxc->frontend_conn != nullptr)
        status_count_relayed_kind(conn == boxc->frontend_conn ? TO_FRONTEND : TO_CORE, kind, bytes);
    return 0;
}

// The wire classes of every kind's fields, in packing order, from the
// message's declaration list; what frame_plain_kind walks.
enum WireField : unsigned char { WIRE_INTEGER, WIRE_OCTSTR, WIRE_UUID, WIRE_END };

#define MSG_KIND(kind, fields) constexpr WireField wire_##kind[] = {fields WIRE_END};
#define MSG_INTEGER(name) WIRE_INTEGER,
#define MSG_OCTSTR(name) WIRE_OCTSTR,
#define MSG_UUID(name) WIRE_UUID,
#define MSG_VOID(name)
#include "gw/msg-decl.h"

constexpr const WireField *wire_kinds[] = {
#define MSG_KIND(kind, fields) wire_##kind,
#define MSG_INTEGER(name)
#define MSG_OCTSTR(name)
#define MSG_UUID(name)
#define MSG_VOID(name)
#include "gw/msg-decl.h"
};
constexpr long WIRE_KINDS = (long)(sizeof wire_kinds / sizeof wire_kinds[0]);
constexpr long UUID_TEXT_LEN = 36;

long wire_integer(const unsigned char *p)
{
    uint32_t value = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    return (long)(int32_t)value;
}

// The walk of one kind's body, compiled from its fields: each step passes
// over a run of integer fields and then reads one string or UUID field
// (none in the last step, WIRE_END), so that a run of integers costs one
// bounds check rather than one per field.
struct WireStep {
    long integers;
    WireField field;
};
constexpr long wire_steps_of(const WireField *fields)
{
    long steps = 1;
    for (; *fields != WIRE_END; ++fields)
        steps += *fields != WIRE_INTEGER;
    return steps;
}
constexpr long WIRE_MAX_STEPS = [] {
    long most = 0;
    for (const WireField *fields : wire_kinds)
        most = wire_steps_of(fields) > most ? wire_steps_of(fields) : most;
    return most;
}();
struct WireSteps {
    WireStep of[WIRE_KINDS][WIRE_MAX_STEPS] = {};
    constexpr WireSteps()
    {
        for (long kind = 0; kind < WIRE_KINDS; ++kind) {
            long n = 0;
            long integers = 0;
            for (const WireField *field = wire_kinds[kind];; ++field) {
                if (*field == WIRE_INTEGER) {
                    integers++;
                    continue;
                }
                of[kind][n++] = {integers, *field};
                integers = 0;
                if (*field == WIRE_END)
                    break;
            }
        }
    }
};
constexpr WireSteps wire_steps;

// 1 at the places of a UUID's text form that hold hex digits, 0 at its
// four dashes.
constexpr struct UuidShape {
    unsigned char hex[UUID_TEXT_LEN] = {};
    constexpr UuidShape()
    {
        for (long i = 0; i < UUID_TEXT_LEN; ++i)
            hex[i] = i != 8 && i != 13 && i != 18 && i != 23;
    }
} uuid_shape;

// True for the text form that packing a UUID writes: lower-case hex in
// the groups 8-4-4-4-12. One pass without a branch per byte, which the
// compiler can do in vector registers.
bool plain_uuid_text(const unsigned char *p)
{
    if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-')
        return false;
    unsigned char bad = 0;
    for (long i = 0; i < UUID_TEXT_LEN; ++i) {
        unsigned char c = p[i];
        unsigned char hex = (unsigned char)((unsigned char)(c - '0') < 10) |
                            (unsigned char)((unsigned char)(c - 'a') < 6);
        bad |= (unsigned char)(hex ^ uuid_shape.hex[i]);
    }
    return bad == 0;
}

// The kind of the message in the `left` bytes of body at `p` when the body
// is plain (see RelayFrame), else -1.
long plain_kind(const unsigned char *p, long left)
{
    if (left < 4)
        return -1;
    long kind = wire_integer(p);
    if (kind < 0 || kind >= WIRE_KINDS)
        return -1;
    p += 4;
    left -= 4;
    for (const WireStep *step = wire_steps.of[kind];; ++step) {
        long skip = 4 * step->integers;
        if (left < skip)
            return -1;
        p += skip;
        left -= skip;
        if (step->field == WIRE_END)
            break;
        if (left < 4)
            return -1;
        long length = wire_integer(p);
        p += 4;
        left -= 4;
        if (step->field == WIRE_OCTSTR && length == -1)
            continue;
        if (length < 0 || length > left)
            return -1;
        if (step->field == WIRE_UUID && (length != UUID_TEXT_LEN || !plain_uuid_text(p)))
            return -1;
        p += length;
        left -= length;
    }
    return left == 0 ? kind : -1;
}

// Ends the wait for input of the frame read after it, for receive_frame:
// -1 when the connection has ended (logged), else 0.
int frame_read_ended(Connection *conn, Boxc *boxc)
{
    // A framing error has had its line from the connection, or has it here.
    if (conn_bad_frame(conn) != 0) {
        report_oversized_frame(conn, boxc);
        return -1;
    }
    return read_from_corehub_ended(conn) ? -1 : 0;
}

// Forwards the run of frames at the front of `view` (of `in`, one of the
// record's connections) that need nothing but forwarding: plain, of a kind
// in `pass_kinds` and within max-message-size. The run goes to `out`, the
// record's other connection, in one write and is consumed from `in` in
// one step; it is counted once, by kind. A failed write has the line of
// send_msg (once: a connection that failed before takes nothing more, and
// logs nothing); its frames are lost like a message that send_msg could
// not write. The bytes of the run, 0 when the first frame needs more.
long forward_run(Connection *in, Connection *out, Boxc *boxc, const ConnFrames &view,
                 unsigned pass_kinds)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(view.data);
    long limit = tablegate_settings.max_message_size;
    long counts[WIRE_KINDS] = {};
    long pos = 0;
    while (pos < view.length) {
        long length = wire_integer(p + pos);
        if (length > limit)
            break;
        long kind = plain_kind(p + pos + 4, length);
        if (kind < 0 || (pass_kinds & frame_kind_bit(kind)) == 0)
            break;
        counts[kind]++;
        pos += 4 + length;
    }
    if (pos == 0)
        return 0;

    bool from_frontend = in == boxc->frontend_conn;
    if (from_frontend) {
        // The relay thread's line for every short message of a front-end.
        for (long i = 0; i < counts[sms]; ++i)
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "textgate_to_corehub: sms received");
        if (tablegate_settings.frontend_idle_timeout > 0)
            boxc->heard_at = gw_monotonic_seconds();
    }
    if (!conn_error(out)) {
        if (conn_write_data(out, view.data, pos) == -1) {
            log_error(0, "Couldn't write Msg to box <%s>, disconnecting", boxc_peer_name(boxc));
        } else if (boxc->frontend_conn != nullptr) {
            status_count_relayed_run(from_frontend ? TO_CORE : TO_FRONTEND, counts, WIRE_KINDS,
                                     pos);
        }
    }
    conn_consume(in, pos);
    return pos;
}

} // namespace

const char *boxc_peer_name(const Boxc *boxc)
{
    return boxc->peer_address != nullptr ? octstr_get_cstr(boxc->peer_address) : "feeder";
}

Boxc *boxc_create(Connection *frontend_conn, Octstr *peer_address)
{
    Boxc *boxc = gw_new(Boxc);
    boxc->frontend_conn = frontend_conn;
    boxc->core_conn = nullptr;
    boxc->connected_at = time(nullptr);
    boxc->peer_address = peer_address;
    boxc->active = 1;
    boxc->identity = nullptr;
    boxc->thread = gwthread_self();
    boxc->companion = -1;
    boxc->heard_at = gw_monotonic_seconds();
    boxc->went_idle = 0;
    return boxc;
}

int boxc_active(Boxc *boxc) { return std::atomic_ref<int>(boxc->active).load(); }

void boxc_stop(Boxc *boxc) { std::atomic_ref<int>(boxc->active).store(0); }

void boxc_destroy(Boxc *boxc)
{
    if (boxc == nullptr)
        return;
    flush_pending_output(boxc, gw_monotonic_seconds() + FLUSH_SECONDS);
    conn_destroy(boxc->frontend_conn);
    conn_destroy(boxc->core_conn);
    octstr_destroy(boxc->peer_address);
    octstr_destroy(boxc->identity);
    gw_free(boxc);
}

int send_msg(Connection *conn, Boxc *boxc, Msg *msg)
{
    gw_assert(conn != nullptr);
    gw_assert(boxc != nullptr);
    gw_assert(msg != nullptr);

    // A connection whose write failed has said so once; what comes after
    // is not written, and logged no more.
    if (conn_error(conn))
        return -1;
    Octstr *pack = msg_pack(msg);
    int ret = write_body(conn, boxc, pack, (long)msg_type(msg));
    octstr_destroy(pack);
    return ret;
}

void boxc_limit_frames(Connection *conn)
{
    conn_set_max_frame(conn, tablegate_settings.max_message_size);
}

void report_oversized_frame(Connection *conn, Boxc *boxc)
{
    long declared = conn_bad_frame(conn);
    if (declared <= 0)
        return;
    bridge_counters.frames_refused++;
    Octstr *peer = far_end_name(conn, boxc);
    log_error(0, "Frame of %ld bytes from %s exceeds max-message-size %ld, disconnecting", declared,
              octstr_get_cstr(peer), tablegate_settings.max_message_size);
    octstr_destroy(peer);
}

Msg *receive_msg(Connection *conn, Boxc *boxc)
{
    gw_assert(conn != nullptr);
    gw_assert(boxc != nullptr);

    // A relay thread writes the record's other connection, whose output is
    // batched: it goes out when the batch is full or, at the latest, when
    // no further message is waiting here.
    Connection *out = conn == boxc->frontend_conn ? boxc->core_conn : boxc->frontend_conn;
    while (boxc_active(boxc)) {
        if (frontend_went_idle(conn, boxc))
            return nullptr;
        if (out != nullptr && !wait_for_peer(out, boxc))
            return nullptr;
        Msg *msg = nullptr;
        int ret = read_from_corehub_real(conn, &msg, 0.0);
        if (ret == 0)
            return msg;
        if (ret == -1) {
            report_oversized_frame(conn, boxc);
            return nullptr;
        }

        // Nothing is waiting: send the batch before blocking. While the
        // peer has not taken all of it, wake up soon to send the rest.
        double wait = 1.0;
        if (out != nullptr && conn_write_pending(out) == 1)
            wait = RELAY_RETRY_SECONDS;
        ret = read_from_corehub_real(conn, &msg, wait);
        if (ret == 0)
            return msg;
        if (ret == -1) {
            report_oversized_frame(conn, boxc);
            return nullptr;
        }
    }
    return nullptr;
}

long frame_plain_kind(const Octstr *body)
{
    return plain_kind(reinterpret_cast<const unsigned char *>(octstr_get_cstr(body)),
                      octstr_len(body));
}

void frame_release(RelayFrame *frame)
{
    if (frame == nullptr)
        return;
    octstr_destroy(frame->body);
    msg_destroy(frame->msg);
    frame->body = nullptr;
    frame->msg = nullptr;
}

int receive_frame(Connection *conn, Boxc *boxc, unsigned unpack_kinds, unsigned pass_kinds,
                  RelayFrame *frame)
{
    gw_assert(conn != nullptr);
    gw_assert(boxc != nullptr);
    frame->body = nullptr;
    frame->kind = -1;
    frame->plain = 0;
    frame->msg = nullptr;

    // The other connection of the record, which this thread writes: its
    // output is batched and goes out when the batch is full or, at the
    // latest, when no further frame is waiting here.
    Connection *out = conn == boxc->frontend_conn ? boxc->core_conn : boxc->frontend_conn;
    pass_kinds &= ~unpack_kinds;
    while (boxc_active(boxc)) {
        if (frontend_went_idle(conn, boxc))
            return -1;
        if (out != nullptr && !wait_for_peer(out, boxc))
            return -1;
        // The frames that only go on do so in runs, straight from the input
        // buffer; the first that needs more is read and returned below.
        bool whole = true;
        if (out != nullptr && pass_kinds != 0) {
            ConnFrames view;
            if (conn_frames_view(conn, &view) == 0)
                whole = false;
            else if (forward_run(conn, out, boxc, view, pass_kinds) == view.length)
                continue;
        }
        Octstr *body = whole ? conn_read_withlen(conn) : nullptr;
        if (body != nullptr) {
            long kind = frame_plain_kind(body);
            frame->body = body;
            frame->plain = kind >= 0;
            if (kind < 0 || (unpack_kinds & frame_kind_bit(kind)) != 0) {
                // Unpacking says what a body that is not plain holds, or
                // why it is not a message at all.
                frame->msg = msg_unpack(body);
                if (frame->msg == nullptr) {
                    log_error(0, "Failed to unpack data!");
                    frame_release(frame);
                    return -1;
                }
                kind = (long)msg_type(frame->msg);
            }
            frame->kind = kind;
            return 0;
        }
        if (frame_read_ended(conn, boxc) < 0)
            return -1;

        // Nothing whole is waiting: send the batch, then block until input
        // comes or the thread is woken. While the peer has not taken all
        // of the batch, wake up soon to send the rest; a front-end with an
        // idle limit is woken when that is due.
        double wait = -1.0;
        if (out != nullptr && conn_write_pending(out) == 1)
            wait = RELAY_RETRY_SECONDS;
        long timeout = tablegate_settings.frontend_idle_timeout;
        if (wait < 0 && timeout > 0 && conn == boxc->frontend_conn &&
            boxc->peer_address != nullptr) {
            wait = boxc->heard_at + (double)timeout - gw_monotonic_seconds();
            if (wait < 0)
                wait = 0;
        }
        if (!boxc_active(boxc))
            break;
        if (conn_wait(conn, wait) < 0) {
            log_error(0, "Connection to corehub broke.");
            return -1;
        }
    }
    return -1;
}

int send_frame(Connection *conn, Boxc *boxc, const RelayFrame *frame)
{
    gw_assert(conn != nullptr);
    gw_assert(boxc != nullptr);
    if (!frame->plain)
        return send_msg(conn, boxc, frame->msg);
    if (conn_error(conn))
        return -1;
    return write_body(conn, boxc, frame->body, frame->kind);
}
