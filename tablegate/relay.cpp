// The relay: the per-connection record, framed send and receive, and the
// two threads of every relayed front-end (the relay thread reads the
// front-end and writes the core; its companion reads the core and writes
// the front-end). Threads touching this file: every relay thread and its
// companion, the feeder and its companion (send_msg, receive_msg and the
// record), and main (relays_stop_all at shutdown).
#include "tablegate/relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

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
#include "tablegate/feeder.h"
#include "tablegate/status.h"
#include "tablegate/tablegate.h"

namespace {

// How long a record that ends may spend sending its peers what they were
// already promised before its connections are closed.
constexpr double FLUSH_SECONDS = 2.0;
// Output a relay collects before it writes, and how soon it retries a peer
// that has not taken all of its output.
constexpr int RELAY_BATCH_BYTES = 16384;
constexpr double RELAY_RETRY_SECONDS = 0.01;
// Output a relay lets wait for a peer before it stops reading the other
// side, in largest messages (max-message-size).
constexpr long RELAY_OUTPUT_MESSAGES = 4;
// How long a peer may take nothing of its waiting output before the relay
// ends: far beyond any pause of a working peer, short enough that a hung
// one does not hold its sender forever.
constexpr double PEER_STALL_SECONDS = 60.0;

// Records of the relays that are alive. Its user lock also guards the
// companion number of every record in it, which the relay thread writes
// while main may read it to wake the companion at shutdown.
List *relays = nullptr;

void set_companion(Boxc *boxc, long thread) GW_REQUIRES(relays->user_lock)
{
    boxc->companion = thread;
}

long companion_of(const Boxc *boxc) GW_REQUIRES(relays->user_lock) { return boxc->companion; }

// The peer a record's log lines name: the front-end's address, or
// "feeder" for the feeder's own record.
const char *peer_name(const Boxc *boxc)
{
    return boxc->peer_address != nullptr ? octstr_get_cstr(boxc->peer_address) : "feeder";
}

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
                        unsent, peer_name(boxc));
    }
}

// Companion of a relay: reads the core, writes the front-end.
void corehub_to_textgate(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);

    while (tablegate_is_running() && boxc_active(boxc)) {
        Msg *msg = receive_msg(boxc->core_conn, boxc);
        if (msg == nullptr) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_textgate: connection to corehub died.");
            if (boxc_active(boxc))
                log_info(0, "Relay of front-end <%s> ends: the core side closed", peer_name(boxc));
            break;
        }
        if (tablegate_is_admin(msg, ADMIN_SHUTDOWN) || tablegate_is_admin(msg, ADMIN_RESTART)) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_textgate: Corehub told us to shutdown.");
            // The core's order ends this relay only; said once, at info.
            log_info(0, "Relay of front-end <%s> ends: the core ordered a %s", peer_name(boxc),
                     tablegate_is_admin(msg, ADMIN_SHUTDOWN) ? "shutdown" : "restart");
            msg_destroy(msg);
            break;
        }
        if (msg_type(msg) == heartbeat) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_textgate: catch an heartbeat - we are alive");
            msg_destroy(msg);
            continue;
        }
        if (!boxc_active(boxc)) {
            msg_destroy(msg);
            break;
        }
        if (msg_type(msg) == sms)
            log_from_core(msg);
        send_msg(boxc->frontend_conn, boxc, msg);
        msg_destroy(msg);
    }
    boxc_stop(boxc);
}

// Front-end to core, until either side ends, the record is stopped or the
// program leaves running.
void textgate_to_corehub(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    while (tablegate_is_running() && boxc_active(boxc)) {
        Msg *msg = receive_msg(boxc->frontend_conn, boxc);
        if (msg == nullptr) {
            if (boxc_active(boxc) && !boxc->went_idle)
                log_info(0, "Relay of front-end <%s> ends: the front-end side closed",
                         peer_name(boxc));
            break;
        }
        boxc->heard_at = gw_monotonic_seconds();

        if (msg_type(msg) == sms) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "textgate_to_corehub: sms received");
            if (settings.save_mt)
                log_mt_copy(msg);
        }

        send_msg(boxc->core_conn, boxc, msg);

        if (tablegate_is_admin(msg, ADMIN_IDENTIFY) && msg->admin.boxc_id != nullptr) {
            octstr_destroy(boxc->identity);
            boxc->identity = msg->admin.boxc_id;
            msg->admin.boxc_id = nullptr;
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "textgate_to_corehub: got boxc_id <%s> from <%s>",
                      octstr_get_cstr(boxc->identity), octstr_get_cstr(boxc->peer_address));
        }
        msg_destroy(msg);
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

// While the peer behind `out` does not take its output, waits for it
// instead of reading more for it, so that the sender is held back by TCP
// rather than by the bridge's memory. false when the record is to end: it
// was stopped, `out` failed, or its peer has taken nothing for
// PEER_STALL_SECONDS (logged).
bool wait_for_peer(Connection *out, Boxc *boxc)
{
    long pending = conn_outbuf_len(out);
    double progress_at = gw_monotonic_seconds();
    long bound = RELAY_OUTPUT_MESSAGES * tablegate_settings.max_message_size;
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
                        octstr_get_cstr(boxc->peer_address),
                        out == boxc->core_conn ? "core" : "front-end", PEER_STALL_SECONDS,
                        now_pending);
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
                octstr_get_cstr(boxc->peer_address), timeout);
    bridge_counters.frontends_idle_closed++;
    boxc->went_idle = 1;
    return true;
}

// How log lines name the peer of one of the record's connections.
Octstr *peer_name(Connection *conn, Boxc *boxc)
{
    if (conn == boxc->frontend_conn && boxc->peer_address != nullptr)
        return octstr_format("box <%S>", boxc->peer_address);
    return octstr_create("corehub");
}

} // namespace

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

Boxc *accept_boxc(int fd, int *accept_errno)
{
    const TablegateSettings &settings = tablegate_settings;
    *accept_errno = 0;
    struct sockaddr_in addr;
    socklen_t addrlen = sizeof addr;
    int newfd = accept4(fd, reinterpret_cast<struct sockaddr *>(&addr), &addrlen, SOCK_CLOEXEC);
    if (newfd < 0) {
        int err = errno;
        // Another relay thread took the front-end first, or it left again
        // before it was accepted: nothing to pause for.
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
    long limit = tablegate_settings.max_message_size;
    if (octstr_len(pack) > limit) {
        Octstr *peer = peer_name(conn, boxc);
        log_error(0, "Message of %ld bytes for %s exceeds max-message-size %ld, not sending",
                  octstr_len(pack), octstr_get_cstr(peer), limit);
        octstr_destroy(peer);
        octstr_destroy(pack);
        return -2;
    }
    long bytes = octstr_len(pack) + 4;
    int ret = conn_write_withlen(conn, pack);
    octstr_destroy(pack);
    if (ret == -1) {
        log_error(0, "Couldn't write Msg to box <%s>, disconnecting", peer_name(boxc));
        return -1;
    }
    // The feeder's record has no front-end: only relays are counted here.
    if (boxc->frontend_conn != nullptr)
        status_count_relayed(conn == boxc->frontend_conn ? TO_FRONTEND : TO_CORE, msg, bytes);
    return 0;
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
    Octstr *peer = peer_name(conn, boxc);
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
    // The record names the relay thread that serves it.
    boxc->thread = gwthread_self();
    relays_add(boxc);
    bridge_counters.frontends_connected++;

    log_info(0, "Client connected from <%s>", octstr_get_cstr(boxc->peer_address));

    boxc->core_conn =
        connect_to_corehub_real(settings.corehub_host, (int)settings.corehub_port, 0, nullptr);
    if (boxc->core_conn == nullptr) {
        relays_remove(boxc);
        bridge_counters.frontends_connected--;
        boxc_destroy(boxc);
        return;
    }
    // Both directions of a relay batch their writes; receive_msg sends a
    // batch as soon as its writer finds no further message waiting.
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
                  octstr_get_cstr(boxc->peer_address));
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
