// tablegate: the bridge between the core (corehub), its front-ends
// (textgate) and an SQLite database.
//
// Three jobs run side by side: a relay per front-end (the front-end connects
// here as if this were the core; each relay opens its own core connection
// and copies every Msg both ways, logging MT, MO and DLR messages), the
// feeder (its own core connection; it identifies itself, moves the rows of
// the insert table to the core as MT messages and acknowledges what the
// core sends it), and the logger behind both (the message store's save_one).
//
// Threads: main (start-up, the accept loop, signal handling, shutdown); per
// front-end a relay thread (front-end to core) and its companion (core to
// front-end); the feeder and its companion. The settings are written by
// main before any other thread exists and are read-only afterwards. The
// program status and every record's `active` flag are atomic integers. The
// list of live relay records is guarded by its user lock, so that main can
// stop every relay at shutdown while relays come and go.
//
// Ownership: a Boxc owns both its connections and both strings; the thread
// that made it releases it after joining its companion. The store, the
// configuration and the library outlive every thread that uses them: main
// joins the feeder and every relay before it closes them.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "basekit/access_log.h"
#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/charset.h"
#include "basekit/conn.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/socket.h"
#include "basekit/utils.h"
#include "basekit/uuid.h"
#include "gw/msg.h"
#include "gw/shared.h"
#include "tablegate/tablegate_sqlite3.h"

// ---- The per-connection record ----------------------------------------------

struct Boxc {
    Connection *frontend_conn; // null in the feeder's record
    Connection *core_conn;
    time_t connected_at;
    Octstr *peer_address; // null in the feeder's record
    int active;           // accessed only through boxc_active / boxc_stop
    Octstr *identity;
    long thread;    // the thread that made the record
    long companion; // its companion thread, -1 until started
};

namespace
{

// ---- Program status -------------------------------------------------------

enum TablegateStatus : int { TG_STARTING = 0, TG_RUNNING = 1, TG_SHUTTING_DOWN = 2 };

static_assert(std::atomic<int>::is_always_lock_free, "the status is read in a signal handler");

// Written by main, by the feeder's companion and read everywhere (also in
// the signal handler).
std::atomic<int> tablegate_status{TG_STARTING};

bool is_running() { return tablegate_status.load() == TG_RUNNING; }

// Admin commands and the delivery-report type used on the link.
constexpr long ADMIN_SHUTDOWN = 0;
constexpr long ADMIN_IDENTIFY = 3;
constexpr long ADMIN_RESTART = 4;
constexpr long SMS_TYPE_DLR = 3;

constexpr const char *DEBUG_PLACE = "tablegate";

// How long a record that ends may spend sending its peers what they were
// already promised before its connections are closed.
constexpr double FLUSH_SECONDS = 2.0;
// Output a relay collects before it writes, and how soon it retries a peer
// that has not taken all of its output.
constexpr int RELAY_BATCH_BYTES = 16384;
constexpr double RELAY_RETRY_SECONDS = 0.01;

// ---- Settings (written once by init_tablegate) -----------------------------

Octstr *corehub_host = nullptr;
long corehub_port = 0;
long textgate_port = 13005;
Octstr *textgate_id = nullptr;
Octstr *global_sender = nullptr;
long limit_per_cycle = 10;
int save_mo = 1;
int save_mt = 1;
int save_dlr = 1;
Octstr *box_allow_ip = nullptr;
Octstr *box_deny_ip = nullptr;

Cfg *cfg = nullptr;
TableStoreOps *store = nullptr;

// The listening socket for front-ends; relay threads accept on it.
int listening_fd = -1;
// The feeder thread's number, -1 when it did not start.
long feeder_thread = -1;
// Records of the relays that are alive; guarded by its user lock.
List *relays = nullptr;

// ---- Signals ----------------------------------------------------------------
// The handler only records what arrived; the main thread acts on it after
// its poll, which the signal interrupts.

std::atomic<int> pending_sigint{0};
std::atomic<int> pending_sigquit{0};
std::atomic<int> pending_sighup{0};

int boxc_active(Boxc *boxc) { return std::atomic_ref<int>(boxc->active).load(); }

void boxc_stop(Boxc *boxc) { std::atomic_ref<int>(boxc->active).store(0); }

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
    return boxc;
}

double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Sends what is still buffered for the peer, waiting until `deadline` at
// most; output that the peer does not take by then is dropped with a warning.
void flush_pending_output(Connection *conn, Boxc *boxc, double deadline)
{
    while (conn_outbuf_len(conn) > 0 && !conn_error(conn)) {
        double left = deadline - monotonic_seconds();
        if (left <= 0)
            break;
        if (conn_wait(conn, left) < 0)
            break;
    }
    long unsent = conn_outbuf_len(conn);
    if (unsent > 0)
        log_warning(0, "Dropping %ld bytes of output that box <%s> did not take before closing",
                    unsent, octstr_get_cstr(boxc->peer_address));
}

} // namespace

// Releases the record: each connection that is present gets its pending
// output (bounded wait) and is closed; both strings and the record go.
void boxc_destroy(Boxc *boxc)
{
    if (boxc == nullptr)
        return;
    double deadline = monotonic_seconds() + FLUSH_SECONDS;
    if (boxc->frontend_conn != nullptr) {
        flush_pending_output(boxc->frontend_conn, boxc, deadline);
        conn_destroy(boxc->frontend_conn);
    }
    if (boxc->core_conn != nullptr) {
        flush_pending_output(boxc->core_conn, boxc, deadline);
        conn_destroy(boxc->core_conn);
    }
    octstr_destroy(boxc->peer_address);
    octstr_destroy(boxc->identity);
    gw_free(boxc);
}

// ---- Sending and receiving ----------------------------------------------------

// Packs `msg` (the caller's) and writes it framed to `conn`. 0, or -1 after
// an error line naming the record's peer.
int send_msg(Connection *conn, Boxc *boxc, Msg *msg)
{
    gw_assert(conn != nullptr);
    gw_assert(boxc != nullptr);
    gw_assert(msg != nullptr);

    Octstr *pack = msg_pack(msg);
    int ret = conn_write_withlen(conn, pack);
    octstr_destroy(pack);
    if (ret == -1) {
        log_error(0, "Couldn't write Msg to box <%s>, disconnecting",
                  octstr_get_cstr(boxc->peer_address));
        return -1;
    }
    return 0;
}

// The next Msg from `conn` (new, the caller's), waiting a second at a time
// while the record is active; null on a read failure or once the record
// has been stopped.
Msg *receive_msg(Connection *conn, Boxc *boxc)
{
    gw_assert(conn != nullptr);
    gw_assert(boxc != nullptr);

    // A relay thread writes the record's other connection, whose output is
    // batched: it goes out when the batch is full or, at the latest, when
    // no further message is waiting here.
    Connection *out = conn == boxc->frontend_conn ? boxc->core_conn : boxc->frontend_conn;
    while (boxc_active(boxc)) {
        Msg *msg = nullptr;
        int ret = read_from_corehub_real(conn, &msg, 0.0);
        if (ret == 0)
            return msg;
        if (ret == -1)
            return nullptr;

        // Nothing is waiting: send the batch before blocking. While the
        // peer has not taken all of it, wake up soon to send the rest.
        double wait = 1.0;
        if (out != nullptr && conn_write_pending(out) == 1)
            wait = RELAY_RETRY_SECONDS;
        ret = read_from_corehub_real(conn, &msg, wait);
        if (ret == 0)
            return msg;
        if (ret == -1)
            return nullptr;
    }
    return nullptr;
}

namespace
{

// ---- Logging into the store -------------------------------------------------

// Absolute time to minutes from now, rounding toward zero; -1 stays -1.
long minutes_from_now(long when)
{
    if (when == -1)
        return -1;
    return (when - (long)time(nullptr)) / 60;
}

// Minutes from now to an absolute time; -1 stays -1.
long absolute_from_minutes(long minutes)
{
    if (minutes == -1)
        return -1;
    return (long)time(nullptr) + minutes * 60;
}

void url_encode_text(Msg *msg)
{
    if (msg->sms.msgdata != nullptr)
        octstr_url_encode(msg->sms.msgdata);
    if (msg->sms.udhdata != nullptr)
        octstr_url_encode(msg->sms.udhdata);
}

// Logs a copy of an MT message that travels with absolute times.
void log_mt_copy(const Msg *msg)
{
    Msg *copy = msg_duplicate(msg);
    copy->sms.validity = minutes_from_now(copy->sms.validity);
    copy->sms.deferred = minutes_from_now(copy->sms.deferred);
    url_encode_text(copy);
    store->save_one(copy, octstr_imm("MT"));
    msg_destroy(copy);
}

// Logs a copy of an MO message or delivery report from the core, when that
// kind of logging is on. The times are logged as they came.
void log_from_core(const Msg *msg)
{
    bool is_dlr = msg->sms.sms_type == SMS_TYPE_DLR;
    if (is_dlr ? !save_dlr : !save_mo)
        return;
    Msg *copy = msg_duplicate(msg);
    url_encode_text(copy);
    store->save_one(copy, octstr_imm(is_dlr ? "DLR" : "MO"));
    msg_destroy(copy);
}

bool is_admin(const Msg *msg, long command)
{
    return msg_type(msg) == admin && msg->admin.command == command;
}

} // namespace

// ---- The relay ----------------------------------------------------------------

// Companion of a relay: reads the core, writes the front-end.
void corehub_to_textgate(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);

    while (is_running() && boxc_active(boxc)) {
        Msg *msg = receive_msg(boxc->core_conn, boxc);
        if (msg == nullptr) {
            log_debug(DEBUG_PLACE, 0, "corehub_to_textgate: connection to corehub died.");
            break;
        }
        if (is_admin(msg, ADMIN_SHUTDOWN) || is_admin(msg, ADMIN_RESTART)) {
            log_debug(DEBUG_PLACE, 0, "corehub_to_textgate: Corehub told us to shutdown.");
            msg_destroy(msg);
            break;
        }
        if (msg_type(msg) == heartbeat) {
            log_debug(DEBUG_PLACE, 0, "corehub_to_textgate: catch an heartbeat - we are alive");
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

namespace
{

// Front-end to core, until either side ends, the record is stopped or the
// program leaves running.
void textgate_to_corehub(Boxc *boxc)
{
    while (is_running() && boxc_active(boxc)) {
        Msg *msg = receive_msg(boxc->frontend_conn, boxc);
        if (msg == nullptr)
            break;

        if (msg_type(msg) == sms) {
            log_debug(DEBUG_PLACE, 0, "textgate_to_corehub: sms received");
            if (save_mt)
                log_mt_copy(msg);
        }

        send_msg(boxc->core_conn, boxc, msg);

        if (is_admin(msg, ADMIN_IDENTIFY) && msg->admin.boxc_id != nullptr) {
            octstr_destroy(boxc->identity);
            boxc->identity = msg->admin.boxc_id;
            msg->admin.boxc_id = nullptr;
            log_debug(DEBUG_PLACE, 0, "textgate_to_corehub: got boxc_id <%s> from <%s>",
                      octstr_get_cstr(boxc->identity), octstr_get_cstr(boxc->peer_address));
        }
        msg_destroy(msg);
    }
}

// Accepts the waiting front-end and makes its record; null when the accept
// fails or the peer's address is refused (both logged).
Boxc *accept_boxc(int fd)
{
    struct sockaddr_in addr;
    socklen_t addrlen = sizeof addr;
    int newfd = accept(fd, reinterpret_cast<struct sockaddr *>(&addr), &addrlen);
    if (newfd < 0) {
        int err = errno;
        // Another relay thread took the front-end first, or it left again.
        if (err == EAGAIN || err == EWOULDBLOCK)
            log_debug(DEBUG_PLACE, 0, "accept_boxc: no front-end waiting any more");
        else
            log_error(err, "Socket accept failed");
        return nullptr;
    }

    Octstr *ip = socket_address_ip(addr);
    if (!is_allowed_ip(box_allow_ip, box_deny_ip, ip)) {
        log_warning(0, "Front-end connection from <%s> refused: address not allowed",
                    octstr_get_cstr(ip));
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
    return boxc_create(conn, ip);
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

// Stops every live relay: clears its flag and wakes both of its threads.
void relays_stop_all(void)
{
    gwlist_lock(relays);
    long count = gwlist_len(relays);
    for (long i = 0; i < count; ++i) {
        Boxc *boxc = static_cast<Boxc *>(gwlist_get(relays, i));
        boxc_stop(boxc);
        gwthread_wakeup(boxc->thread);
        if (boxc->companion >= 0)
            gwthread_wakeup(boxc->companion);
    }
    gwlist_unlock(relays);
}

} // namespace

// Relay thread: accepts one front-end and relays it until the relay ends.
void run_tablegate(void *arg)
{
    int fd = *static_cast<int *>(arg);

    Boxc *boxc = accept_boxc(fd);
    if (boxc == nullptr)
        return;
    relays_add(boxc);

    log_info(0, "Client connected from <%s>", octstr_get_cstr(boxc->peer_address));

    boxc->core_conn = connect_to_corehub_real(corehub_host, (int)corehub_port, 0, nullptr);
    if (boxc->core_conn == nullptr) {
        relays_remove(boxc);
        boxc_destroy(boxc);
        return;
    }
    // Both directions of a relay batch their writes; receive_msg sends a
    // batch as soon as its writer finds no further message waiting.
    conn_set_output_buffering(boxc->core_conn, RELAY_BATCH_BYTES);
    conn_set_output_buffering(boxc->frontend_conn, RELAY_BATCH_BYTES);

    // Started under the list lock, so that a shutdown that stops the relay
    // meanwhile knows the companion's number and wakes it too.
    gwlist_lock(relays);
    boxc->companion = gwthread_create(corehub_to_textgate, boxc);
    long companion = boxc->companion;
    gwlist_unlock(relays);
    if (companion == -1) {
        log_error(0, "Failed to start a new thread, disconnecting client <%s>",
                  octstr_get_cstr(boxc->peer_address));
        relays_remove(boxc);
        boxc_destroy(boxc);
        return;
    }

    textgate_to_corehub(boxc);

    boxc_stop(boxc);
    gwthread_wakeup(companion);
    gwthread_join(companion);
    relays_remove(boxc);
    boxc_destroy(boxc);
}

// ---- The feeder -------------------------------------------------------------

// Prepares the text of a message read from the database: URL-decodes it
// and converts `msgdata` from `charset` for codings 0 (to UTF-8) and 2 (to
// UTF-16BE). 0, or -1 when the message must be dropped.
int charset_processing(Msg *msg)
{
    gw_assert(msg_type(msg) == sms);

    if (octstr_url_decode(msg->sms.msgdata) == -1)
        return -1;
    if (octstr_url_decode(msg->sms.udhdata) == -1)
        return -1;

    if (octstr_len(msg->sms.charset) == 0)
        return 0;

    const char *target = nullptr;
    if (msg->sms.coding == 0)
        target = "UTF-8";
    else if (msg->sms.coding == 2)
        target = "UTF-16BE";
    if (target == nullptr || msg->sms.msgdata == nullptr)
        return 0;

    if (charset_convert(msg->sms.msgdata, octstr_get_cstr(msg->sms.charset), target) == -1)
        return -1;
    return 0;
}

// Announces the feeder's identity (null when textgate-id is not set).
void identify_to_corehub(Boxc *boxc)
{
    Msg *msg = msg_create(admin);
    msg->admin.command = ADMIN_IDENTIFY;
    msg->admin.boxc_id = octstr_duplicate(boxc->identity);
    send_msg(boxc->core_conn, boxc, msg);
    msg_destroy(msg);
}

// Companion of the feeder: reads its core connection, logs MO and DLR,
// acknowledges every short message. The end of the connection or a
// shutdown order ends the whole program.
void corehub_to_sql(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);

    while (is_running() && boxc_active(boxc)) {
        Msg *msg = receive_msg(boxc->core_conn, boxc);
        if (msg == nullptr) {
            boxc_stop(boxc);
            tablegate_status.store(TG_SHUTTING_DOWN);
            log_debug(DEBUG_PLACE, 0, "corehub_to_sql: connection to corehub died.");
            return;
        }
        if (msg_type(msg) == heartbeat) {
            log_debug(DEBUG_PLACE, 0, "corehub_to_sql: catch an heartbeat - we are alive");
            msg_destroy(msg);
            continue;
        }
        if (is_admin(msg, ADMIN_SHUTDOWN)) {
            boxc_stop(boxc);
            tablegate_status.store(TG_SHUTTING_DOWN);
            log_debug(DEBUG_PLACE, 0, "corehub_to_sql: Corehub told us to shutdown.");
            msg_destroy(msg);
            return;
        }
        if (msg_type(msg) == sms) {
            log_from_core(msg);
            Msg *ack_msg = msg_create(ack);
            ack_msg->ack.nack = 0;
            ack_msg->ack.time = msg->sms.time;
            uuid_copy(ack_msg->ack.id, msg->sms.id);
            send_msg(boxc->core_conn, boxc, ack_msg);
            msg_destroy(ack_msg);
        }
        msg_destroy(msg);
    }
}

namespace
{

// Readies a fetched message for the core: text, sender, absolute times.
// false when it was dropped (and destroyed).
bool prepare_for_core(Msg *msg)
{
    if (charset_processing(msg) == -1) {
        log_error(0, "Could not charset process message, dropping it!");
        msg_destroy(msg);
        return false;
    }
    if (global_sender != nullptr && octstr_len(msg->sms.sender) == 0) {
        octstr_destroy(msg->sms.sender);
        msg->sms.sender = octstr_duplicate(global_sender);
    }
    msg->sms.validity = absolute_from_minutes(msg->sms.validity);
    msg->sms.deferred = absolute_from_minutes(msg->sms.deferred);
    return true;
}

// One row-by-row cycle.
void sql_single(Boxc *boxc)
{
    Msg *msg = store->fetch_one();
    if (msg == nullptr) {
        gwthread_sleep(1.0);
        return;
    }
    if (!prepare_for_core(msg))
        return;

    send_msg(boxc->core_conn, boxc, msg);

    if (save_mt) {
        msg->sms.validity = minutes_from_now(msg->sms.validity);
        msg->sms.deferred = minutes_from_now(msg->sms.deferred);
        url_encode_text(msg);
        store->save_one(msg, octstr_imm("MT"));
    }
    msg_destroy(msg);
}

// Batch loop, for a store that offers fetch_batch and save_batch.
void sql_list(Boxc *boxc)
{
    List *fetched = gwlist_create();
    List *sent = gwlist_create();
    gwlist_add_producer(fetched);
    gwlist_add_producer(sent);

    while (is_running() && boxc_active(boxc)) {
        if (store->fetch_batch(fetched, limit_per_cycle) <= 0) {
            gwthread_sleep(1.0);
            continue;
        }
        while (gwlist_len(fetched) > 0) {
            Msg *msg = static_cast<Msg *>(gwlist_extract_first(fetched));
            if (!prepare_for_core(msg))
                continue;
            send_msg(boxc->core_conn, boxc, msg);
            if (save_mt) {
                msg->sms.validity = minutes_from_now(msg->sms.validity);
                msg->sms.deferred = minutes_from_now(msg->sms.deferred);
            }
            gwlist_append(sent, msg);
        }
        store->save_batch(sent, octstr_imm("MT"), save_mt);
    }

    gwlist_remove_producer(fetched);
    gwlist_remove_producer(sent);
    gwlist_destroy(fetched, msg_destroy_item);
    gwlist_destroy(sent, msg_destroy_item);
}

} // namespace

// Feeder thread: the bridge's own box towards the core.
void sql_to_corehub(void *arg)
{
    (void)arg;

    Boxc *boxc = boxc_create(nullptr, nullptr);
    boxc->identity = octstr_duplicate(textgate_id);
    boxc->core_conn = connect_to_corehub_real(corehub_host, (int)corehub_port, 0, nullptr);
    if (boxc->core_conn == nullptr) {
        boxc_destroy(boxc);
        return;
    }

    boxc->companion = gwthread_create(corehub_to_sql, boxc);
    if (boxc->companion == -1) {
        // Nobody would read what the core sends on this connection.
        log_error(0, "Failed to start a new thread, the feeder ends");
        boxc_destroy(boxc);
        return;
    }

    identify_to_corehub(boxc);

    bool batch = store->fetch_batch != nullptr && store->save_batch != nullptr &&
                 limit_per_cycle > 1;
    if (batch) {
        sql_list(boxc);
    } else {
        while (is_running() && boxc_active(boxc))
            sql_single(boxc);
    }

    boxc_stop(boxc);
    gwthread_wakeup(boxc->companion);
    gwthread_join(boxc->companion);
    boxc_destroy(boxc);
}

// ---- Configuration hooks and options ------------------------------------------

int tablegate_is_allowed_in_group(const Octstr *group, const Octstr *key)
{
    static constexpr const char *keys[] = {
        "group",
        "id",
        "textgate-id",
        "global-sender",
        "corehub-host",
        "textgate-port",
        "textgate-port-ssl",
        "sql-log-table",
        "sql-insert-table",
        "log-file",
        "log-level",
        "corehub-port",
        "limit-per-cycle",
        "save-mo",
        "save-mt",
        "save-dlr",
        "ssl-client-certkey-file",
        "ssl-server-cert-file",
        "ssl-server-key-file",
        "ssl-trusted-ca-file",
        "box-allow-ip",
        "box-deny-ip",
    };
    if (octstr_str_compare(group, "tablegate") != 0)
        return 0;
    for (const char *name : keys) {
        if (octstr_str_compare(key, name) == 0)
            return 1;
    }
    return 0;
}

int tablegate_is_single_group(const Octstr *group)
{
    return octstr_str_compare(group, "tablegate") == 0;
}

// The bridge's own arguments: "-H" and "--tryhttp" are accepted and ignored.
int check_args(int i, int argc, char **argv)
{
    (void)argc;
    if (strcmp(argv[i], "-H") == 0 || strcmp(argv[i], "--tryhttp") == 0)
        return 0;
    return -1;
}

void signal_handler(int signum)
{
    if (!gwthread_handles_signal(signum))
        return;
    switch (signum) {
    case SIGINT:
        // A SIGINT outside running (during start-up or shutdown) does nothing.
        if (tablegate_status.load() == TG_RUNNING)
            pending_sigint.store(1);
        break;
    case SIGQUIT:
        pending_sigquit.fetch_add(1);
        break;
    case SIGHUP:
        pending_sighup.fetch_add(1);
        break;
    default:
        // SIGPIPE: a write to a closed socket then fails with an error.
        break;
    }
}

namespace
{

// Acts, on the main thread, on the signals the handler recorded.
void handle_pending_signals(void)
{
    if (pending_sigint.exchange(0) && tablegate_status.load() == TG_RUNNING) {
        log_error(0, "SIGINT received, aborting program...");
        tablegate_status.store(TG_SHUTTING_DOWN);
    }
    for (int n = pending_sigquit.exchange(0); n > 0; --n)
        log_warning(0, "SIGQUIT received, reporting memory usage.");
    for (int n = pending_sighup.exchange(0); n > 0; --n) {
        log_warning(0, "SIGHUP received, catching and re-opening logs");
        log_reopen();
        access_log_reopen();
    }
}

void setup_signal_handlers(void)
{
    struct sigaction act;
    act.sa_handler = signal_handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGQUIT, &act, nullptr);
    sigaction(SIGHUP, &act, nullptr);
    sigaction(SIGPIPE, &act, nullptr);
}

// A key that is present in the group (its value is not kept).
bool key_is_set(CfgGroup *grp, const char *key)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    bool set = value != nullptr;
    octstr_destroy(value);
    return set;
}

// SSL is not supported: say so instead of ignoring a security setting.
void warn_about_ssl_keys(CfgGroup *grp)
{
    int ssl_port = 0;
    if (cfg_get_bool(&ssl_port, grp, octstr_imm("textgate-port-ssl")) == 0 && ssl_port)
        log_warning(0, "'textgate-port-ssl' is set, but SSL is not supported: front-end "
                       "connections stay plain TCP");
    static constexpr const char *file_keys[] = {
        "ssl-client-certkey-file",
        "ssl-server-cert-file",
        "ssl-server-key-file",
        "ssl-trusted-ca-file",
    };
    for (const char *key : file_keys) {
        if (key_is_set(grp, key))
            log_warning(0, "'%s' is set, but SSL is not supported: connections stay plain TCP",
                        key);
    }
}

void warn_about_open_port(void)
{
    if (octstr_len(box_deny_ip) > 0)
        return;
    if (octstr_len(box_allow_ip) == 0)
        log_warning(0, "Neither 'box-allow-ip' nor 'box-deny-ip' is set: tablegate port %ld "
                       "accepts front-ends from every address", textgate_port);
    else
        log_warning(0, "'box-allow-ip' is set without 'box-deny-ip': tablegate port %ld "
                       "accepts front-ends from every address", textgate_port);
}

void init_tablegate(Cfg *config)
{
    CfgGroup *grp = cfg_get_single_group(config, octstr_imm("tablegate"));
    if (grp == nullptr)
        log_panic(0, "No 'tablegate' group in configuration");

    if (cfg_get_integer(&corehub_port, grp, octstr_imm("corehub-port")) == -1)
        log_panic(0, "Missing or bad 'corehub-port' in tablegate group");

    corehub_host = cfg_get(grp, octstr_imm("corehub-host"));
    if (corehub_host == nullptr)
        corehub_host = octstr_create("localhost");
    textgate_id = cfg_get(grp, octstr_imm("textgate-id"));
    global_sender = cfg_get(grp, octstr_imm("global-sender"));

    if (cfg_get_integer(&textgate_port, grp, octstr_imm("textgate-port")) == -1)
        textgate_port = 13005;
    if (cfg_get_integer(&limit_per_cycle, grp, octstr_imm("limit-per-cycle")) == -1)
        limit_per_cycle = 10;

    if (cfg_get_bool(&save_mo, grp, octstr_imm("save-mo")) == -1)
        save_mo = 1;
    if (cfg_get_bool(&save_mt, grp, octstr_imm("save-mt")) == -1)
        save_mt = 1;
    if (cfg_get_bool(&save_dlr, grp, octstr_imm("save-dlr")) == -1)
        save_dlr = 1;

    box_allow_ip = cfg_get(grp, octstr_imm("box-allow-ip"));
    box_deny_ip = cfg_get(grp, octstr_imm("box-deny-ip"));

    Octstr *log_file = cfg_get(grp, octstr_imm("log-file"));
    long log_level = 0;
    if (cfg_get_integer(&log_level, grp, octstr_imm("log-level")) == -1)
        log_level = 0;
    if (log_file != nullptr) {
        log_info(0, "Starting to log to file %s level %ld", octstr_get_cstr(log_file), log_level);
        log_open(octstr_get_cstr(log_file), (int)log_level, 0);
        octstr_destroy(log_file);
    }

    warn_about_ssl_keys(grp);
    warn_about_open_port();

    store = tablegate_init_sqlite3(config);
    if (store == nullptr)
        log_panic(0, "No proper SQL server defined.");
    store->configure(config);
}

// The accept loop: one relay thread per waiting front-end, at most one a
// second, until the status leaves running.
void wait_for_connections(int fd)
{
    while (is_running()) {
        int ret = gwthread_pollfd(fd, POLLIN, 1.0);
        int err = errno;
        handle_pending_signals();
        if (!is_running() && ret == -1)
            break;

        if (ret > 0) {
            // The relay threads go by the name of this start-function
            // variable: "tablegate:function".
            gwthread_func_t *function = run_tablegate;
            gwthread_create(function, &listening_fd);
            gwthread_sleep(1.0);
            handle_pending_signals();
        } else if (ret < 0 && err != EINTR && err != EAGAIN) {
            log_error(err, "wait_for_connections failed");
        }
    }
}

void release_settings(void)
{
    octstr_destroy(corehub_host);
    octstr_destroy(textgate_id);
    octstr_destroy(global_sender);
    octstr_destroy(box_allow_ip);
    octstr_destroy(box_deny_ip);
    corehub_host = textgate_id = global_sender = box_allow_ip = box_deny_ip = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    basekit_init();

    int cf_index = get_and_set_debugs(argc, argv, check_args);

    setup_signal_handlers();

    Octstr *filename = octstr_create(cf_index < argc ? argv[cf_index] : "tablegate.conf");
    cfg = cfg_create(filename);
    cfg_add_hooks(tablegate_is_allowed_in_group, tablegate_is_single_group);
    if (cfg_read(cfg) == -1)
        log_panic(0, "Couldn't read configuration from `%s'.", octstr_get_cstr(filename));
    octstr_destroy(filename);

    report_versions("tablegate");

    init_tablegate(cfg);

    relays = gwlist_create();

    tablegate_status.store(TG_RUNNING);
    feeder_thread = gwthread_create(sql_to_corehub, nullptr);

    listening_fd = make_server_socket((int)textgate_port, nullptr);
    if (listening_fd == -1)
        log_panic(0, "Could not open tablegate port %d", (int)textgate_port);
    // Non-blocking, so that a relay thread whose front-end has gone (or was
    // taken by another relay) is not stuck in accept.
    socket_set_blocking(listening_fd, 0);

    wait_for_connections(listening_fd);

    // Everything that uses the store and the library ends first.
    relays_stop_all();
    if (feeder_thread >= 0) {
        gwthread_wakeup(feeder_thread);
        gwthread_join(feeder_thread);
    }
    gwthread_join_every(run_tablegate);

    close(listening_fd);
    listening_fd = -1;
    gwlist_destroy(relays, nullptr);
    relays = nullptr;
    cfg_destroy(cfg);
    cfg = nullptr;
    store->close_store();
    release_settings();
    basekit_shutdown();
    return 0;
}
