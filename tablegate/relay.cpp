// The relay: the two threads of every relayed front-end (the relay thread
// runs the front-end's TLS handshake when the port speaks TLS, then reads
// the front-end and writes the core; its companion reads the core and
// writes the front-end) over the link of its record. Threads touching this
// file: every relay thread and its companion, and main (accept_boxc in the
// accept loop, relays_stop_all at shutdown).
#include "tablegate/relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "basekit/conn.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/socket.h"
#include "basekit/thread-annotations.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "gw/shared.h"
#include "tablegate/admission.h"
#include "tablegate/link.h"
#include "tablegate/logwriter.h"
#include "tablegate/msglog.h"
#include "tablegate/status.h"
#include "tablegate/tablegate.h"

namespace {

// Output a relay collects before it writes.
constexpr int RELAY_BATCH_BYTES = 16384;

// Records of the relays that are alive. Its user lock also guards the
// companion number of every record in it, which the relay thread writes
// while main may read it to wake the companion at shutdown.
List *relays = nullptr;

void set_companion(Boxc *boxc, long thread) GW_REQUIRES(relays->user_lock)
{
    boxc->companion = thread;
}

long companion_of(const Boxc *boxc) GW_REQUIRES(relays->user_lock) { return boxc->companion; }

// Logging a row may wait: for the database when rows are written at once,
// for room while the log writer's queue is full. What this thread has
// batched for `out` goes first, so that its peer does not wait for
// messages already relayed while the thread waits for the log.
void flush_before_logging(Connection *out)
{
    if (!logwriter_enabled() || logwriter_full())
        (void)conn_write_pending(out);
}

// Every kind, for the kinds a relay forwards as they came.
constexpr unsigned ALL_KINDS = frame_kind_bit(heartbeat) | frame_kind_bit(admin) |
                               frame_kind_bit(sms) | frame_kind_bit(ack) |
                               frame_kind_bit(wdp_datagram);

// Companion of a relay: reads the core, writes the front-end. Only the
// admin orders and, with MO or DLR logging on, short messages are
// unpacked; everything else goes on as the bytes it came in, heartbeats
// excepted, which stay here.
void corehub_to_textgate(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);
    const TablegateSettings &settings = tablegate_settings;
    unsigned unpack = frame_kind_bit(admin);
    if (settings.save_mo || settings.save_dlr)
        unpack |= frame_kind_bit(sms);
    const unsigned pass = ALL_KINDS & ~frame_kind_bit(heartbeat);

    while (tablegate_is_running() && boxc_active(boxc)) {
        RelayFrame frame;
        if (receive_frame(boxc->core_conn, boxc, unpack, pass, &frame) < 0) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_textgate: connection to corehub died.");
            if (boxc_active(boxc))
                log_info(0, "Relay of front-end <%s> ends: the core side closed",
                         boxc_peer_name(boxc));
            break;
        }
        Msg *msg = frame.msg;
        if (msg != nullptr &&
            (tablegate_is_admin(msg, ADMIN_SHUTDOWN) || tablegate_is_admin(msg, ADMIN_RESTART))) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_textgate: Corehub told us to shutdown.");
            // The core's order ends this relay only; said once, at info.
            log_info(0, "Relay of front-end <%s> ends: the core ordered a %s", boxc_peer_name(boxc),
                     tablegate_is_admin(msg, ADMIN_SHUTDOWN) ? "shutdown" : "restart");
            frame_release(&frame);
            break;
        }
        if (frame.kind == heartbeat) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_textgate: catch an heartbeat - we are alive");
            frame_release(&frame);
            continue;
        }
        if (!boxc_active(boxc)) {
            frame_release(&frame);
            break;
        }
        // The front-end acknowledges the message to the core, not the
        // relay: a row not stored has had its line and is counted, and the
        // message goes on all the same.
        if (frame.kind == sms && msg != nullptr) {
            flush_before_logging(boxc->frontend_conn);
            (void)log_from_core(msg);
        }
        // A message too large for the front-end is dropped after its line;
        // a failed write has said so and marked the front-end connection
        // failed, which ends the relay thread's next read of it, and so the
        // relay. Nothing is left to do here either way.
        (void)send_frame(boxc->frontend_conn, boxc, &frame);
        frame_release(&frame);
    }
    boxc_stop(boxc);
    // The relay thread may be blocked on a quiet front-end: it ends now.
    gwthread_wakeup(boxc->thread);
}

// Front-end to core, until either side ends, the record is stopped or the
// program leaves running. Only identify orders and, with MT logging on,
// short messages are unpacked.
void textgate_to_corehub(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    unsigned unpack = frame_kind_bit(admin);
    if (settings.save_mt)
        unpack |= frame_kind_bit(sms);

    while (tablegate_is_running() && boxc_active(boxc)) {
        RelayFrame frame;
        if (receive_frame(boxc->frontend_conn, boxc, unpack, ALL_KINDS, &frame) < 0) {
            if (boxc_active(boxc) && !boxc->went_idle)
                log_info(0, "Relay of front-end <%s> ends: the front-end side closed",
                         boxc_peer_name(boxc));
            break;
        }
        // Only the idle limit reads it: the clock is not asked otherwise.
        if (settings.frontend_idle_timeout > 0)
            boxc->heard_at = gw_monotonic_seconds();

        Msg *msg = frame.msg;
        if (frame.kind == sms)
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "textgate_to_corehub: sms received");

        // As in the companion: a message not sent has had its line, and a
        // failed core connection ends the companion's next read, and so the
        // relay.
        if (frame.kind == sms && settings.save_mt && frame.plain && msg != nullptr) {
            // The body goes on as it came, so the unpacked message is only
            // the log's: the log takes it over rather than a copy of it.
            (void)send_frame(boxc->core_conn, boxc, &frame);
            flush_before_logging(boxc->core_conn);
            log_mt_take(msg);
            frame.msg = msg = nullptr;
        } else {
            if (frame.kind == sms && settings.save_mt) {
                flush_before_logging(boxc->core_conn);
                log_mt_copy(msg);
            }
            (void)send_frame(boxc->core_conn, boxc, &frame);
        }

        if (msg != nullptr && tablegate_is_admin(msg, ADMIN_IDENTIFY) &&
            msg->admin.boxc_id != nullptr) {
            octstr_destroy(boxc->identity);
            boxc->identity = msg->admin.boxc_id;
            msg->admin.boxc_id = nullptr;
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "textgate_to_corehub: got boxc_id <%s> from <%s>",
                      octstr_get_cstr(boxc->identity), boxc_peer_name(boxc));
        }
        frame_release(&frame);
    }
}

void relays_add(Boxc *boxc)
{
    gwlist_lock(relays);
    gwlist_append(relays, boxc);
    gwlist_unlock(relays);
}

void relays_remove(Boxc *boxc)
{
    gwlist_lock(relays);
    gwlist_delete_equal(relays, boxc);
    gwlist_unlock(relays);
}

// With textgate-port-ssl: the front-end's TLS handshake, within
// ssl-handshake-timeout, before anything else is done for it. True when
// the front-end connection speaks TLS; false, after the refusal's warning
// (counted), when the handshake failed, or quietly when the relay was
// stopped meanwhile (a stop wakes this thread, which ends the wait).
bool frontend_handshake(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    // A stop that came before the record was listed did not wake it, but
    // was preceded by the end of running.
    if (!tablegate_is_running() || !boxc_active(boxc))
        return false;
    Octstr *reason = nullptr;
    if (conn_start_tls(boxc->frontend_conn, settings.frontend_tls, nullptr, &reason) == 0 &&
        conn_tls_handshake(boxc->frontend_conn, (double)settings.ssl_handshake_timeout, &reason) ==
            0)
        return true;
    if (!tablegate_is_running() || !boxc_active(boxc)) {
        log_debug(TABLEGATE_DEBUG_PLACE, 0, "TLS handshake of front-end <%s> cut short by a stop",
                  boxc_peer_name(boxc));
    } else {
        log_warning(0, "Front-end connection from <%s> refused: TLS handshake failed: %s",
                    boxc_peer_name(boxc),
                    reason != nullptr ? octstr_get_cstr(reason) : "unknown reason");
        bridge_counters.frontends_tls_refused++;
    }
    octstr_destroy(reason);
    return false;
}

} // namespace

Boxc *accept_boxc(int fd, int *accept_errno)
{
    const TablegateSettings &settings = tablegate_settings;
    *accept_errno = 0;
    struct sockaddr_in addr;
    socklen_t addrlen = sizeof addr;
    int newfd = accept4(fd, reinterpret_cast<struct sockaddr *>(&addr), &addrlen, SOCK_CLOEXEC);
    if (newfd < 0) {
        int err = errno;
        // The front-end left again before main accepted it, or the accept
        // was interrupted: nothing to pause for.
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR ||
            err == EPROTO)
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "accept_boxc: no front-end waiting any more");
        else
            *accept_errno = err;
        return nullptr;
    }
    admission_accept_worked();

    Octstr *ip = socket_address_ip(addr);
    if (!is_allowed_ip(settings.box_allow_ip, settings.box_deny_ip, ip)) {
        log_warning(0, "Front-end connection from <%s> refused: address not allowed",
                    octstr_get_cstr(ip));
        bridge_counters.frontends_refused++;
        close(newfd);
        octstr_destroy(ip);
        return nullptr;
    }
    // The front-end is closed at once when its relay would take what the
    // store, the log and the status port need at the limit.
    DescriptorCount count;
    if (!admission_room_for_relay(&count)) {
        admission_refused(octstr_get_cstr(ip), count);
        bridge_counters.frontends_no_room++;
        close(newfd);
        octstr_destroy(ip);
        return nullptr;
    }

    Connection *conn = conn_wrap_fd(newfd);
    if (conn == nullptr) {
        log_error(0, "Could not set up the connection of front-end <%s>", octstr_get_cstr(ip));
        close(newfd);
        octstr_destroy(ip);
        return nullptr;
    }
    bridge_counters.frontends_accepted++;
    return boxc_create(conn, ip);
}

void relays_init(void)
{
    gw_assert(relays == nullptr);
    relays = gwlist_create();
}

void relays_shutdown(void)
{
    gwlist_destroy(relays, nullptr);
    relays = nullptr;
}

void relays_stop_all(void)
{
    gwlist_lock(relays);
    long count = gwlist_len(relays);
    for (long i = 0; i < count; ++i) {
        Boxc *boxc = static_cast<Boxc *>(gwlist_get(relays, i));
        boxc_stop(boxc);
        gwthread_wakeup(boxc->thread);
        if (companion_of(boxc) >= 0)
            gwthread_wakeup(companion_of(boxc));
    }
    gwlist_unlock(relays);
}

void run_tablegate(void *arg)
{
    const TablegateSettings &settings = tablegate_settings;
    Boxc *boxc = static_cast<Boxc *>(arg);
    // The record names the relay thread that serves it, and is listed
    // before the TLS handshake, so that a stop wakes the thread from it.
    boxc->thread = gwthread_self();
    relays_add(boxc);
    if (settings.frontend_tls != nullptr && !frontend_handshake(boxc)) {
        relays_remove(boxc);
        boxc_destroy(boxc);
        return;
    }
    // A front-end counts as connected once its handshake is done.
    bridge_counters.frontends_connected++;
    if (settings.frontend_tls != nullptr) {
        Octstr *protocol = conn_tls_description(boxc->frontend_conn);
        log_info(0, "Client connected from <%s> over %s", boxc_peer_name(boxc),
                 protocol != nullptr ? octstr_get_cstr(protocol) : "TLS");
        octstr_destroy(protocol);
        // Its idle time starts after the handshake.
        boxc->heard_at = gw_monotonic_seconds();
    } else {
        log_info(0, "Client connected from <%s>", boxc_peer_name(boxc));
    }

    boxc->core_conn = connect_to_corehub_real(settings.corehub_host, (int)settings.corehub_port,
                                              settings.corehub_port_ssl, nullptr);
    if (boxc->core_conn == nullptr) {
        relays_remove(boxc);
        bridge_counters.frontends_connected--;
        boxc_destroy(boxc);
        return;
    }
    // Both directions of a relay batch their writes; receive_frame sends a
    // batch as soon as its writer finds no further frame waiting.
    conn_set_output_buffering(boxc->core_conn, RELAY_BATCH_BYTES);
    conn_set_output_buffering(boxc->frontend_conn, RELAY_BATCH_BYTES);
    boxc_limit_frames(boxc->core_conn);
    boxc_limit_frames(boxc->frontend_conn);

    // Started under the list lock, so that a shutdown that stops the relay
    // meanwhile knows the companion's number and wakes it too.
    gwlist_lock(relays);
    set_companion(boxc, gwthread_create(corehub_to_textgate, boxc));
    long companion = companion_of(boxc);
    gwlist_unlock(relays);
    if (companion == -1) {
        log_error(0, "Failed to start a new thread, disconnecting client <%s>",
                  boxc_peer_name(boxc));
        relays_remove(boxc);
        bridge_counters.frontends_connected--;
        boxc_destroy(boxc);
        return;
    }

    textgate_to_corehub(boxc);

    boxc_stop(boxc);
    gwthread_wakeup(companion);
    gwthread_join(companion);
    relays_remove(boxc);
    bridge_counters.frontends_connected--;
    boxc_destroy(boxc);
    // The relay's buffers and messages are freed by now; what the
    // allocator keeps of them in its arenas goes back to the system, once
    // per relay and off every message path. The log rows it queued are
    // freed by the log writer, which trims once more when it next idles.
    gw_native_trim();
    gw_native_trim_later();
}
