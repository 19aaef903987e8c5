// Core link: connect (over TLS when asked), framed Msg reads with a
// time-out, writes, and the process-wide default core connection.
#include "gw/shared.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "basekit/conn.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/utils.h"

namespace {

// The default core connection; plain data, opened and closed by the main
// thread.
Connection *corehub_connection = nullptr;

// How long a connect to the core may wait for the core to answer.
constexpr double CONNECT_TIMEOUT_SECONDS = 10.0;

// The client context of TLS core connections and the time a handshake may
// take; written by main at start-up (corehub_tls_configure) before any
// thread connects, read-only afterwards.
TlsContext *corehub_tls = nullptr;
double corehub_tls_seconds = 10.0;

// Runs the TLS handshake of the new connection `conn` to `host`:`port`,
// verifying the core's certificate for `host`. True when the connection
// speaks TLS; false after its line (an error, or debug when the thread was
// woken to stop).
bool start_tls_with_core(Connection *conn, Octstr *host, int port)
{
    Octstr *reason = nullptr;
    if (corehub_tls == nullptr)
        reason = octstr_create("no TLS client context is configured");
    else if (conn_start_tls(conn, corehub_tls, host, &reason) == 0 &&
             conn_tls_handshake(conn, corehub_tls_seconds, &reason) == 0)
        return true;
    // A stop wakes the connecting thread: that is no fault of the core.
    if (reason != nullptr && octstr_str_compare(reason, "interrupted") == 0)
        log_debug("gw.shared", 0, "TLS handshake with corehub at %s port %d interrupted",
                  octstr_get_cstr(host), port);
    else
        log_error(0, "Could not connect to corehub at %s port %d: TLS handshake failed: %s",
                  octstr_get_cstr(host), port,
                  reason != nullptr ? octstr_get_cstr(reason) : "unknown reason");
    octstr_destroy(reason);
    return false;
}

// Reads the decimal number of `count` digits at `pos`, or -1 when a byte
// there is not a digit.
long digits_at(const Octstr *os, long pos, long count)
{
    long value = 0;
    for (long i = 0; i < count; i++) {
        int c = octstr_get_char(os, pos + i);
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool is_iso_utc_stamp(const Octstr *date)
{
    // YYYY-MM-DDTHH:MM:SSZ
    if (octstr_len(date) != 20)
        return false;
    static constexpr struct {
        long pos;
        int ch;
    } separators[] = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}, {19, 'Z'}};
    for (const auto &sep : separators) {
        if (octstr_get_char(date, sep.pos) != sep.ch)
            return false;
    }
    static constexpr struct {
        long pos, count, min, max;
    } fields[] = {
        {0, 4, 0, 9999}, // year
        {5, 2, 1, 12},   // month
        {8, 2, 1, 31},   // day
        {11, 2, 0, 23},  // hour
        {14, 2, 0, 59},  // minute
        {17, 2, 0, 60},  // second (a leap second is 60)
    };
    for (const auto &field : fields) {
        long value = digits_at(date, field.pos, field.count);
        if (value < field.min || value > field.max)
            return false;
    }
    return true;
}

} // namespace

void corehub_tls_configure(TlsContext *ctx, double handshake_seconds)
{
    corehub_tls = ctx;
    corehub_tls_seconds = handshake_seconds;
}

Connection *connect_to_corehub_real(Octstr *host, int port, int ssl, Octstr *our_host)
{
    gw_assert(host != NULL);

    // Non-blocking, so that a core that does not answer costs at most the
    // time-out, and a stop (a wakeup of this thread) ends the wait at once.
    Connection *conn = conn_open_tcp_nb(host, port, our_host);
    if (conn == nullptr)
        return nullptr;
    double deadline = gw_monotonic_seconds() + CONNECT_TIMEOUT_SECONDS;
    while (conn_check_connected(conn) == -1) {
        double left = deadline - gw_monotonic_seconds();
        int ret = left > 0 ? gwthread_pollfd(conn_descriptor(conn), POLLOUT, left) : 0;
        if (ret > 0) {
            if (conn_finish_connect(conn) != 0) {
                conn_destroy(conn);
                return nullptr;
            }
            break;
        }
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret < 0) {
            log_error(errno, "Could not connect to corehub at %s port %d", octstr_get_cstr(host),
                      port);
        } else if (gw_monotonic_seconds() >= deadline) {
            log_error(0, "Could not connect to corehub at %s port %d: no answer within %.0f s",
                      octstr_get_cstr(host), port, CONNECT_TIMEOUT_SECONDS);
        } else {
            log_debug("gw.shared", 0, "Connect to corehub at %s port %d interrupted",
                      octstr_get_cstr(host), port);
        }
        conn_destroy(conn);
        return nullptr;
    }
    if (ssl && !start_tls_with_core(conn, host, port)) {
        conn_destroy(conn);
        return nullptr;
    }
    log_info(0, "Connected to corehub at %s port %d.", octstr_get_cstr(host), port);
    if (ssl) {
        Octstr *protocol = conn_tls_description(conn);
        log_debug("gw.shared", 0, "The connection to corehub at %s port %d speaks %s",
                  octstr_get_cstr(host), port,
                  protocol != nullptr ? octstr_get_cstr(protocol) : "TLS");
        octstr_destroy(protocol);
    }
    return conn;
}

bool read_from_corehub_ended(Connection *conn)
{
    if (conn_error(conn)) {
        log_error(0, "Error reading from corehub, disconnecting.");
        return true;
    }
    if (conn_eof(conn)) {
        log_error(0, "Connection closed by the corehub.");
        return true;
    }
    return false;
}

int read_from_corehub_real(Connection *conn, Msg **msg, double seconds)
{
    gw_assert(conn != NULL);
    gw_assert(msg != NULL);

    *msg = nullptr;
    for (;;) {
        Octstr *pack = conn_read_withlen(conn);
        if (pack != nullptr) {
            Msg *unpacked = msg_unpack(pack);
            octstr_destroy(pack);
            if (unpacked == nullptr) {
                log_error(0, "Failed to unpack data!");
                return -1;
            }
            *msg = unpacked;
            return 0;
        }

        // A framing error has had its line already (from the connection,
        // or from the caller that set the frame limit).
        if (conn_bad_frame(conn) != 0 || read_from_corehub_ended(conn))
            return -1;

        // Each wait has its own limit: a message arriving in pieces is
        // still returned whole.
        int ret = conn_wait(conn, seconds);
        if (ret < 0) {
            log_error(0, "Connection to corehub broke.");
            return -1;
        }
        if (ret == 1)
            return 1;
    }
}

void write_to_corehub_real(Connection *conn, Msg *msg)
{
    gw_assert(conn != NULL);
    gw_assert(msg != NULL);

    Octstr *pack = msg_pack(msg);
    if (conn_write_withlen(conn, pack) == -1)
        log_error(0, "Couldn't write Msg to corehub.");
    octstr_destroy(pack);
    msg_destroy(msg);
}

int deliver_to_corehub_real(Connection *conn, Msg *msg)
{
    gw_assert(conn != NULL);
    gw_assert(msg != NULL);

    Octstr *pack = msg_pack(msg);
    int ret = conn_write_withlen(conn, pack);
    octstr_destroy(pack);
    if (ret == -1) {
        log_error(0, "Couldn't deliver Msg to corehub.");
        return -1;
    }
    msg_destroy(msg);
    return 0;
}

void connect_to_corehub(Octstr *host, int port, int ssl, Octstr *our_host)
{
    corehub_connection = connect_to_corehub_real(host, port, ssl, our_host);
    if (corehub_connection == nullptr)
        log_panic(0, "Couldn't connect to the corehub.");
}

void close_connection_to_corehub(void)
{
    conn_destroy(corehub_connection);
    corehub_connection = nullptr;
}

int read_from_corehub(Msg **msg, double seconds)
{
    gw_assert(corehub_connection != NULL);
    return read_from_corehub_real(corehub_connection, msg, seconds);
}

void write_to_corehub(Msg *msg)
{
    gw_assert(corehub_connection != NULL);
    write_to_corehub_real(corehub_connection, msg);
}

int deliver_to_corehub(Msg *msg)
{
    gw_assert(corehub_connection != NULL);
    return deliver_to_corehub_real(corehub_connection, msg);
}

int parse_date(const Octstr *date)
{
    gw_assert(date != NULL);
    if (!is_iso_utc_stamp(date)) {
        log_warning(0, "parse_date: not an ISO date");
        return -1;
    }
    return 0;
}
