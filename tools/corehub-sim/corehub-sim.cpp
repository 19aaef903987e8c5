// corehub-sim: a small stand-in for the core (corehub) for demos and for
// trying an insert-table pipeline without an SMS centre.
//
// It listens on one TCP port for boxes (front-ends, or the bridge's own
// connections), prints one readable line on standard output for every
// message a box sends, and answers every `sms` with a positive `ack`
// carrying the message's time and id (with --nack, a refusal instead: 1 for
// good, 2 for now, 3 queued). With --dlr it follows every ack with
// a delivery report (`sms_type` 3) for that message; with --mo-interval it
// sends a mobile-originated message to the connected boxes in turn.
//
// With --ssl-cert and --ssl-key every box must speak TLS (1.2 or later); with
// --ssl-ca as well it must present a certificate that chains to that file
// (mutual TLS). The files are checked before the port is opened: a bad one is
// one line naming the file and the fault, and exit status 2. Each box's
// handshake runs in the box's own thread, within --ssl-handshake-timeout
// seconds; a box whose handshake fails (a refused certificate, a peer that
// speaks plain TCP, one that stalls) is one error line naming its address and
// the reason, and is closed while the other boxes are served on. On
// SIGINT (or SIGTERM) every box is sent an admin shutdown (command 0), its
// pending output is flushed for a few seconds at most, and the program
// exits with status 0. Log lines (connects, disconnects, errors) go to
// standard error through the logging module; standard output carries only
// the message lines.
//
// Threads: the main thread accepts boxes and sends the MO messages; each box
// has one thread that runs its TLS handshake, reads it and writes its acks,
// reports and final shutdown. The box list is guarded by `boxes_lock`; a box
// is marked ready (under the lock) once its handshake is done, and only ready
// boxes are sent MO messages; a box's connection is destroyed by its own
// thread only after the box has left the list, so whoever holds the lock may
// write to every ready listed box. The TLS context is made by the main thread
// before the port is opened and only read (by the box threads) until every
// box thread has been joined.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "basekit/basekit.h"
#include "basekit/conn.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/socket.h"
#include "basekit/thread.h"
#include "basekit/tls.h"
#include "basekit/utils.h"
#include "basekit/uuid.h"
#include "gw/msg.h"
#include "gw/shared.h"

namespace {

// ---- Settings (written by the option callback before any thread starts) ----

long opt_port = 13001;
const char *opt_interface = nullptr;
int opt_dlr = 0;
long opt_nack = 0;
double opt_mo_interval = 0.0;
const char *opt_mo_sender = "+15550100";
const char *opt_mo_receiver = "12345";
const char *opt_mo_text = "Hello from corehub-sim";
const char *opt_ssl_cert = nullptr;
const char *opt_ssl_key = nullptr;
const char *opt_ssl_ca = nullptr;
double opt_ssl_handshake_timeout = 10.0;

// Made before the port is opened when TLS is asked for, read-only afterwards.
TlsContext *tls_context = nullptr;

// ---- Shared state -----------------------------------------------------------

volatile sig_atomic_t got_signal = 0;
std::atomic<int> stopping{0};

// One connected box. `conn` and `peer` are owned by the box's thread;
// `ready` (guarded by boxes_lock) is set once its TLS handshake, if any, is
// done, and from then on other threads may write to the box.
struct SimBox {
    long number;
    Connection *conn;
    Octstr *peer;
    long thread;
    int ready;
};

Mutex boxes_lock_storage;
Mutex *boxes_lock = nullptr;
List *boxes = nullptr;    // of SimBox, guarded by boxes_lock
long next_box_number = 1; // main thread only
long mo_count = 0;        // main thread only
long mo_turn = 0;         // main thread only

constexpr double kFlushSeconds = 3.0;

void usage(FILE *out)
{
    fprintf(out,
            "Usage: corehub-sim [options]\n"
            "\n"
            "A small core simulator: boxes (front-ends, the tablegate bridge) connect to it\n"
            "as they would to the core. Every message a box sends is printed as one line\n"
            "on standard output:\n"
            "  box <n> <address> <kind> field=value ...\n"
            "(only the fields that are set; text in double quotes, bytes outside printable\n"
            "ASCII as \\xHH). Every `sms` is answered with an `ack` (nack 0, the message's\n"
            "time and id). On SIGINT or SIGTERM every box is sent an admin shutdown\n"
            "(command 0) and the program exits with status 0.\n"
            "\n"
            "Options:\n"
            "  --port N            listen on TCP port N (default 13001)\n"
            "  --interface ADDR    listen on this local address only (default: all)\n"
            "  --dlr               after every ack, send a delivery report (sms_type 3,\n"
            "                      dlr_mask 1, text \"DELIVRD\", sender and receiver swapped)\n"
            "  --nack N            answer every sms with this nack value instead of 0:\n"
            "                      1 refused for good, 2 refused for now (the sender is to\n"
            "                      try again later), 3 queued; no delivery report follows\n"
            "                      a refusal (1 or 2)\n"
            "  --mo-interval SEC   every SEC seconds (fractions allowed) send a mobile-\n"
            "                      originated sms to the connected boxes in turn; 0 (the\n"
            "                      default) sends none\n"
            "  --mo-sender NUMBER  sender of those messages (default +15550100)\n"
            "  --mo-receiver NUM   receiver of those messages (default 12345)\n"
            "  --mo-text TEXT      their text, followed by \" #<count>\"\n"
            "                      (default \"Hello from corehub-sim\")\n"
            "  --ssl-cert FILE     with --ssl-key: every box must speak TLS (1.2 or later);\n"
            "                      FILE holds the certificate (or chain, leaf first)\n"
            "  --ssl-key FILE      the private key of that certificate\n"
            "  --ssl-ca FILE       boxes must present a certificate that chains to one in\n"
            "                      FILE (mutual TLS); needs --ssl-cert and --ssl-key\n"
            "  --ssl-handshake-timeout SEC\n"
            "                      a box whose TLS handshake has not completed within SEC\n"
            "                      seconds (default 10) is closed\n"
            "  -h, --help          print this text and exit\n"
            "\n"
            "Standard options of the library also apply, among them:\n"
            "  -v LEVEL            log level on standard error (0 debug ... 4 panic)\n"
            "  -F FILE, -V LEVEL   also log to FILE, with minimum level LEVEL\n"
            "\n"
            "A certificate, key or CA file that cannot be used ends the program before it\n"
            "listens, with a line naming the file and exit status 2. A box whose TLS\n"
            "handshake fails is one error line on standard error naming its address and\n"
            "the reason; it is closed and the other boxes are served on.\n"
            "\n"
            "Examples:\n"
            "  corehub-sim --port 13001 --dlr --mo-interval 10\n"
            "  corehub-sim --port 13001 --dlr --ssl-cert core.pem --ssl-key core.key \\\n"
            "              --ssl-ca ca.pem\n");
}

[[noreturn]] void bad_value(const char *option, const char *value)
{
    fprintf(stderr, "corehub-sim: bad value `%s' for option %s (see --help)\n", value, option);
    log_panic(0, "Option parsing failed");
}

const char *option_value(int index, int argc, char **argv)
{
    if (index + 1 >= argc) {
        fprintf(stderr, "corehub-sim: option %s needs a value (see --help)\n", argv[index]);
        log_panic(0, "Option parsing failed");
    }
    return argv[index + 1];
}

// The program's own options, for get_and_set_debugs.
int check_args(int index, int argc, char **argv)
{
    const char *arg = argv[index];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
        usage(stdout);
        exit(0);
    }
    if (strcmp(arg, "--dlr") == 0) {
        opt_dlr = 1;
        return 0;
    }
    if (strcmp(arg, "--nack") == 0) {
        const char *v = option_value(index, argc, argv);
        char *end = nullptr;
        errno = 0;
        long nack = strtol(v, &end, 10);
        if (errno != 0 || end == v || *end != '\0' || nack < 0 || nack > 3)
            bad_value(arg, v);
        opt_nack = nack;
        return 1;
    }
    if (strcmp(arg, "--port") == 0) {
        const char *v = option_value(index, argc, argv);
        char *end = nullptr;
        errno = 0;
        long port = strtol(v, &end, 10);
        if (errno != 0 || end == v || *end != '\0' || port < 1 || port > 65535)
            bad_value(arg, v);
        opt_port = port;
        return 1;
    }
    if (strcmp(arg, "--interface") == 0) {
        opt_interface = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--mo-interval") == 0) {
        const char *v = option_value(index, argc, argv);
        char *end = nullptr;
        errno = 0;
        double sec = strtod(v, &end);
        if (errno != 0 || end == v || *end != '\0' || !(sec >= 0.0) || sec > 86400.0)
            bad_value(arg, v);
        opt_mo_interval = sec;
        return 1;
    }
    if (strcmp(arg, "--mo-sender") == 0) {
        opt_mo_sender = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--mo-receiver") == 0) {
        opt_mo_receiver = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--mo-text") == 0) {
        opt_mo_text = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--ssl-cert") == 0) {
        opt_ssl_cert = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--ssl-key") == 0) {
        opt_ssl_key = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--ssl-ca") == 0) {
        opt_ssl_ca = option_value(index, argc, argv);
        return 1;
    }
    if (strcmp(arg, "--ssl-handshake-timeout") == 0) {
        const char *v = option_value(index, argc, argv);
        char *end = nullptr;
        errno = 0;
        double sec = strtod(v, &end);
        if (errno != 0 || end == v || *end != '\0' || !(sec > 0.0) || sec > 3600.0)
            bad_value(arg, v);
        opt_ssl_handshake_timeout = sec;
        return 1;
    }
    return -1;
}

void signal_handler(int signum)
{
    (void)signum;
    got_signal = 1;
}

double monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// ---- The message line -------------------------------------------------------

void append_text(Octstr *line, const char *name, const Octstr *value)
{
    octstr_format_append(line, " %s=\"", name);
    long len = octstr_len(value);
    for (long i = 0; i < len; ++i) {
        int c = octstr_get_char(value, i);
        if (c == '"' || c == '\\') {
            octstr_append_char(line, '\\');
            octstr_append_char(line, c);
        } else if (c >= 0x20 && c < 0x7f) {
            octstr_append_char(line, c);
        } else {
            octstr_format_append(line, "\\x%02X", c);
        }
    }
    octstr_append_char(line, '"');
}

void append_uuid(Octstr *line, const char *name, const uuid_t id)
{
    char text[UUID_STR_LEN + 1];
    uuid_unparse(id, text);
    octstr_format_append(line, " %s=%s", name, text);
}

// Appends the kind name and every field of the message's kind that is set,
// in declaration order, straight from the message declaration list.
void append_message(Octstr *line, const Msg *msg)
{
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        const auto &p = msg->kind;                                                                 \
        (void)p;                                                                                   \
        octstr_append_cstr(line, #kind);                                                           \
        fields break;                                                                              \
    }
#define MSG_INTEGER(name)                                                                          \
    if (p.name != -1)                                                                              \
        octstr_format_append(line, " %s=%ld", #name, p.name);
#define MSG_OCTSTR(name)                                                                           \
    if (p.name != nullptr)                                                                         \
        append_text(line, #name, p.name);
#define MSG_UUID(name) append_uuid(line, #name, p.name);
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    default:
        octstr_format_append(line, "unknown kind %d", (int)msg->type);
        break;
    }
}

void print_message(const SimBox *box, const Msg *msg)
{
    Octstr *line = octstr_format("box %ld %S ", box->number, box->peer);
    append_message(line, msg);
    octstr_append_char(line, '\n');
    fwrite(octstr_get_cstr(line), 1, (size_t)octstr_len(line), stdout);
    fflush(stdout);
    octstr_destroy(line);
}

// ---- Sending ------------------------------------------------------------------

int send_to_box(SimBox *box, const Msg *msg)
{
    Octstr *body = msg_pack(msg);
    int ret = conn_write_withlen(box->conn, body);
    octstr_destroy(body);
    if (ret < 0) {
        log_error(0, "Could not write to box %ld <%s>", box->number, octstr_get_cstr(box->peer));
        return -1;
    }
    return 0;
}

void send_ack(SimBox *box, const Msg *received)
{
    Msg *reply = msg_create(ack);
    reply->ack.nack = opt_nack;
    reply->ack.time = received->sms.time;
    uuid_copy(reply->ack.id, received->sms.id);
    send_to_box(box, reply);
    msg_destroy(reply);
}

Octstr *copy_or_null(const Octstr *os) { return os != nullptr ? octstr_duplicate(os) : nullptr; }

// A delivery report for `mt`: from its receiver back to its sender, marked
// delivered, routed with the MT's own service fields and DLR URL.
void send_dlr(SimBox *box, const Msg *mt)
{
    Msg *dlr = msg_create(sms);
    dlr->sms.sms_type = 3;
    dlr->sms.sender = copy_or_null(mt->sms.receiver);
    dlr->sms.receiver = copy_or_null(mt->sms.sender);
    dlr->sms.msgdata = octstr_create("DELIVRD");
    dlr->sms.time = (long)time(nullptr);
    dlr->sms.smsc_id = mt->sms.smsc_id != nullptr && octstr_len(mt->sms.smsc_id) > 0
                           ? octstr_duplicate(mt->sms.smsc_id)
                           : octstr_create("sim");
    char id[UUID_STR_LEN + 1];
    uuid_unparse(mt->sms.id, id);
    dlr->sms.foreign_id = octstr_create(id);
    dlr->sms.service = copy_or_null(mt->sms.service);
    dlr->sms.account = copy_or_null(mt->sms.account);
    dlr->sms.dlr_mask = 1;
    dlr->sms.dlr_url = copy_or_null(mt->sms.dlr_url);
    dlr->sms.boxc_id = copy_or_null(mt->sms.boxc_id);
    send_to_box(box, dlr);
    msg_destroy(dlr);
}

// Main thread: one MO message to the next ready box in turn.
void send_mo()
{
    MutexGuard guard(boxes_lock);
    long n = gwlist_len(boxes);
    SimBox *box = nullptr;
    for (long tried = 0; tried < n && box == nullptr; ++tried) {
        SimBox *candidate = static_cast<SimBox *>(gwlist_get(boxes, mo_turn % n));
        ++mo_turn;
        if (candidate->ready)
            box = candidate;
    }
    if (box == nullptr)
        return;
    ++mo_count;
    Msg *mo = msg_create(sms);
    mo->sms.sms_type = 0;
    mo->sms.sender = octstr_create(opt_mo_sender);
    mo->sms.receiver = octstr_create(opt_mo_receiver);
    mo->sms.msgdata = octstr_format("%s #%ld", opt_mo_text, mo_count);
    mo->sms.time = (long)time(nullptr);
    mo->sms.smsc_id = octstr_create("sim");
    mo->sms.coding = 0;
    if (send_to_box(box, mo) == 0)
        log_info(0, "Sent MO #%ld to box %ld <%s>", mo_count, box->number,
                 octstr_get_cstr(box->peer));
    msg_destroy(mo);
}

// Sends what is still buffered for the box, waiting at most kFlushSeconds.
void flush_box(SimBox *box)
{
    double deadline = monotonic_now() + kFlushSeconds;
    while (conn_outbuf_len(box->conn) > 0 && monotonic_now() < deadline) {
        if (conn_wait(box->conn, 0.2) < 0)
            break;
    }
}

// ---- Box threads ----------------------------------------------------------------

// Box thread: the TLS handshake of a box on a TLS port. 0 when it is done
// (the connected line names the protocol), -1 with the refusal logged.
int handshake_box(SimBox *box)
{
    Octstr *reason = nullptr;
    int ret = conn_start_tls(box->conn, tls_context, nullptr, &reason);
    if (ret == 0)
        ret = conn_tls_handshake(box->conn, opt_ssl_handshake_timeout, &reason);
    if (ret < 0) {
        const char *why = reason != nullptr ? octstr_get_cstr(reason) : "unknown reason";
        if (stopping.load())
            log_info(0, "Box %ld from <%s>: TLS handshake ended by the shutdown (%s)", box->number,
                     octstr_get_cstr(box->peer), why);
        else
            log_error(0, "Box %ld from <%s> refused: TLS handshake failed: %s", box->number,
                      octstr_get_cstr(box->peer), why);
        octstr_destroy(reason);
        return -1;
    }
    Octstr *description = conn_tls_description(box->conn);
    log_info(0, "Box %ld connected from <%s> over %s", box->number, octstr_get_cstr(box->peer),
             description != nullptr ? octstr_get_cstr(description) : "TLS");
    octstr_destroy(description);
    return 0;
}

void box_thread(void *arg)
{
    SimBox *box = static_cast<SimBox *>(arg);
    int alive = 1;
    if (tls_context == nullptr) {
        log_info(0, "Box %ld connected from <%s>", box->number, octstr_get_cstr(box->peer));
    } else if (handshake_box(box) < 0) {
        alive = 0;
    } else {
        MutexGuard guard(boxes_lock);
        box->ready = 1;
    }

    while (alive && !stopping.load()) {
        Msg *msg = nullptr;
        int ret = read_from_corehub_real(box->conn, &msg, 1.0);
        if (ret == 1)
            continue;
        if (ret < 0) {
            alive = 0;
            log_info(0, "Box %ld <%s> disconnected", box->number, octstr_get_cstr(box->peer));
            break;
        }
        print_message(box, msg);
        if (msg_type(msg) == sms) {
            send_ack(box, msg);
            if (opt_dlr && opt_nack != 1 && opt_nack != 2)
                send_dlr(box, msg);
        }
        msg_destroy(msg);
    }

    if (alive) {
        Msg *shutdown = msg_create(admin);
        shutdown->admin.command = 0;
        send_to_box(box, shutdown);
        msg_destroy(shutdown);
        flush_box(box);
        log_info(0, "Sent shutdown to box %ld <%s>", box->number, octstr_get_cstr(box->peer));
    }

    {
        MutexGuard guard(boxes_lock);
        gwlist_delete_equal(boxes, box);
    }
    conn_destroy(box->conn);
    octstr_destroy(box->peer);
    gw_free(box);
}

// Main thread: takes one waiting box and starts its thread.
void accept_box(int listen_fd)
{
    struct sockaddr_in addr;
    socklen_t addrlen = sizeof(addr);
    int fd = accept(listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &addrlen);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            log_error(errno, "Could not accept a box");
        return;
    }
    Connection *conn = conn_wrap_fd(fd);
    if (conn == nullptr) {
        close(fd);
        return;
    }
    SimBox *box = gw_new(SimBox);
    box->number = next_box_number++;
    box->conn = conn;
    box->peer = socket_address_ip(addr);
    box->ready = tls_context == nullptr; // a TLS box once its handshake is done

    // The lock is held across the start so that the thread cannot remove
    // and free the box before its number is stored.
    MutexGuard guard(boxes_lock);
    gwlist_append(boxes, box);
    box->thread = gwthread_create(box_thread, box);
    if (box->thread < 0) {
        gwlist_delete_equal(boxes, box);
        log_error(0, "Could not start a thread for box %ld <%s>, closing it", box->number,
                  octstr_get_cstr(box->peer));
        conn_destroy(box->conn);
        octstr_destroy(box->peer);
        gw_free(box);
    }
}

void wake_all_boxes()
{
    MutexGuard guard(boxes_lock);
    long n = gwlist_len(boxes);
    for (long i = 0; i < n; ++i)
        gwthread_wakeup(static_cast<SimBox *>(gwlist_get(boxes, i))->thread);
}

} // namespace

int main(int argc, char **argv)
{
    basekit_init();
    int first = get_and_set_debugs(argc, argv, check_args);
    if (first < argc) {
        fprintf(stderr, "corehub-sim: unexpected argument `%s' (see --help)\n", argv[first]);
        log_panic(0, "Option parsing failed");
    }

    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = signal_handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if ((opt_ssl_cert == nullptr) != (opt_ssl_key == nullptr) ||
        (opt_ssl_ca != nullptr && opt_ssl_cert == nullptr)) {
        fprintf(stderr, "corehub-sim: --ssl-cert and --ssl-key go together, and --ssl-ca needs "
                        "both (see --help)\n");
        log_panic(0, "Option parsing failed");
    }
    if (opt_ssl_cert != nullptr) {
        conn_config_ssl();
        Octstr *cert = octstr_create(opt_ssl_cert);
        Octstr *key = octstr_create(opt_ssl_key);
        Octstr *ca = opt_ssl_ca != nullptr ? octstr_create(opt_ssl_ca) : nullptr;
        Octstr *reason = nullptr;
        tls_context = tls_server_context_create(cert, key, ca, &reason);
        octstr_destroy(cert);
        octstr_destroy(key);
        octstr_destroy(ca);
        if (tls_context == nullptr) {
            fprintf(stderr, "corehub-sim: cannot speak TLS: %s\n",
                    reason != nullptr ? octstr_get_cstr(reason) : "unknown reason");
            octstr_destroy(reason);
            basekit_shutdown();
            return 2;
        }
    }

    boxes_lock = mutex_init_static(&boxes_lock_storage);
    boxes = gwlist_create();

    int listen_fd = make_server_socket((int)opt_port, opt_interface);
    if (listen_fd < 0)
        log_panic(0, "Could not open port %ld", opt_port);
    Octstr *tls_note = octstr_create("");
    if (tls_context != nullptr)
        octstr_append_cstr(tls_note, " with TLS");
    if (tls_context != nullptr && opt_ssl_ca != nullptr)
        octstr_format_append(tls_note, ", boxes must present a certificate chaining to %s",
                             opt_ssl_ca);
    log_info(0, "corehub-sim listening on port %ld%s%s", opt_port, octstr_get_cstr(tls_note),
             opt_dlr ? ", sending delivery reports" : "");
    octstr_destroy(tls_note);
    if (opt_mo_interval > 0)
        log_info(0, "Sending an MO message every %.3f seconds", opt_mo_interval);

    double next_mo = monotonic_now() + opt_mo_interval;
    while (!got_signal) {
        double timeout = 1.0;
        if (opt_mo_interval > 0) {
            double left = next_mo - monotonic_now();
            if (left < timeout)
                timeout = left > 0 ? left : 0;
        }
        int ret = gwthread_pollfd(listen_fd, POLLIN, timeout);
        if (got_signal)
            break;
        if (ret > 0 && (ret & POLLIN))
            accept_box(listen_fd);
        else if (ret < 0 && errno != EINTR && errno != EAGAIN)
            log_error(errno, "Polling the listening socket failed");
        if (opt_mo_interval > 0 && monotonic_now() >= next_mo) {
            send_mo();
            next_mo += opt_mo_interval;
            if (next_mo < monotonic_now())
                next_mo = monotonic_now() + opt_mo_interval;
        }
    }

    log_info(0, "Signal received, shutting down every box");
    close(listen_fd);
    stopping.store(1);
    wake_all_boxes();
    gwthread_join_every(box_thread);

    gwlist_destroy(boxes, nullptr);
    boxes = nullptr;
    mutex_destroy(boxes_lock);
    boxes_lock = nullptr;
    tls_context_destroy(tls_context);
    tls_context = nullptr;
    log_info(0, "corehub-sim stopped");
    basekit_shutdown();
    return 0;
}
