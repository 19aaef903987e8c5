// HTTP server on libmicrohttpd: one daemon per server, with its internal
// polling thread; requests are answered in full from the handler, so that
// no request holds state between calls of the access callback.
//
// Bounds: libmicrohttpd limits the connections in all and per address and
// closes a connection idle for CONNECTION_TIMEOUT_SECONDS, but any byte
// restarts that clock. So each server also keeps a table of its open
// connections (written by the polling thread as they open, finish a request
// and close) and a watchdog thread ("basekit/http:http_watchdog") that shuts down
// the socket of every connection whose request has taken longer than
// REQUEST_SECONDS in all; the polling thread then sees the end and closes
// it. The table has its own lock, a std::mutex, since the polling thread is
// not a gwthread.
//
// Accepting: the server accepts on its own listening socket in a thread of
// its own ("basekit/http:http_accept") and hands each connection to the daemon,
// because libmicrohttpd, out of descriptors with no connection open, tries
// to accept again at once for as long as a client waits. Here a failed
// accept pauses (50 ms doubling to 1 s) with one line per episode, and the
// server gives up a spare descriptor it holds, so that a health check can
// still be accepted at the descriptor limit.
#include "basekit/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/socket.h"
#include "basekit/utils.h"

namespace {

// Connections one server keeps open at most, and from one address: a
// scraper and a health check need one each, so clients that trickle from
// one address cannot take the port from another; how long an idle one may
// stay, and how long one request may take from the connection (or the end
// of the previous request on it) to its answer, however it trickles.
constexpr unsigned CONNECTION_LIMIT = HTTP_SERVER_MAX_CONNECTIONS;
constexpr unsigned PER_IP_CONNECTION_LIMIT = HTTP_SERVER_MAX_PER_ADDRESS;
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 5;
constexpr double REQUEST_SECONDS = HTTP_SERVER_REQUEST_SECONDS;
// How often the watchdog looks at the table.
constexpr double WATCHDOG_SECONDS = 0.25;
// Pauses between accepts while they fail.
constexpr double FIRST_PAUSE_SECONDS = 0.05;
constexpr double LONGEST_PAUSE_SECONDS = 1.0;

// One open connection, as the watchdog needs it.
struct Tracked {
    MHD_Connection *connection; // null: the slot is free
    int fd;
    struct sockaddr_in peer; // to tell a reused descriptor from this one
    double since;            // monotonic: start of the current request
    bool cut;                // its socket has been shut down
};

} // namespace

struct HttpServer {
    MHD_Daemon *daemon;
    HttpHandler handler;
    HttpAdmit admit;
    void *data;
    std::mutex lock; // guards `open`
    Tracked open[HTTP_SERVER_MAX_CONNECTIONS];
    std::atomic<bool> stopping;
    long watchdog;
    int listen_fd;
    int spare_fd; // -1 while given up
    long acceptor;
};

namespace {

// Servers started and not yet stopped.
std::atomic<int> running{0};

// libmicrohttpd's own messages (a refused connection, a resource limit)
// go to the log as warnings, at most one a second; the ones in between
// are counted in the next line. Written by the polling threads.
std::mutex log_lock;
double last_library_line = -1e9;
long library_lines_untold = 0;

void library_log(void *, const char *format, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof text, format, ap);
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
    long untold = 0;
    {
        std::lock_guard<std::mutex> guard(log_lock);
        double now = gw_monotonic_seconds();
        if (now - last_library_line < 1.0) {
            library_lines_untold++;
            return;
        }
        last_library_line = now;
        untold = library_lines_untold;
        library_lines_untold = 0;
    }
    if (untold > 0)
        log_warning(0, "HTTP server: %s (%ld more such lines in the last second)", text, untold);
    else
        log_warning(0, "HTTP server: %s", text);
}

bool same_peer(int fd, const struct sockaddr_in &peer)
{
    struct sockaddr_in now;
    socklen_t len = sizeof now;
    memset(&now, 0, sizeof now);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&now), &len) != 0)
        return false;
    return now.sin_family == peer.sin_family && now.sin_port == peer.sin_port &&
           now.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Polling thread: a connection opens or closes.
void notify_connection(void *cls, struct MHD_Connection *connection, void **socket_context,
                       enum MHD_ConnectionNotificationCode toe)
{
    HttpServer *server = static_cast<HttpServer *>(cls);
    std::lock_guard<std::mutex> guard(server->lock);
    if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
        Tracked *slot = static_cast<Tracked *>(*socket_context);
        if (slot != nullptr)
            slot->connection = nullptr;
        *socket_context = nullptr;
        return;
    }
    const union MHD_ConnectionInfo *fd_info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const union MHD_ConnectionInfo *addr_info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (fd_info == nullptr)
        return;
    for (Tracked &slot : server->open) {
        if (slot.connection != nullptr)
            continue;
        slot.connection = connection;
        slot.fd = fd_info->connect_fd;
        memset(&slot.peer, 0, sizeof slot.peer);
        if (addr_info != nullptr && addr_info->client_addr != nullptr &&
            addr_info->client_addr->sa_family == AF_INET)
            memcpy(&slot.peer, addr_info->client_addr, sizeof slot.peer);
        slot.since = gw_monotonic_seconds();
        slot.cut = false;
        *socket_context = &slot;
        return;
    }
}

// Polling thread: a request has been answered (or given up); the next one
// on the same connection gets its own time.
void request_completed(void *cls, struct MHD_Connection *connection, void **,
                       enum MHD_RequestTerminationCode)
{
    HttpServer *server = static_cast<HttpServer *>(cls);
    const union MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr)
        return;
    std::lock_guard<std::mutex> guard(server->lock);
    static_cast<Tracked *>(info->socket_context)->since = gw_monotonic_seconds();
}

// Shuts down the socket of every request that has taken longer than
// REQUEST_SECONDS. The descriptor stays open (the polling thread closes it
// after its close notice, which waits for this lock), and its peer is
// checked first all the same.
void http_watchdog(void *arg)
{
    HttpServer *server = static_cast<HttpServer *>(arg);
    while (!server->stopping.load()) {
        gwthread_sleep(WATCHDOG_SECONDS);
        double now = gw_monotonic_seconds();
        std::lock_guard<std::mutex> guard(server->lock);
        for (Tracked &slot : server->open) {
            if (slot.connection == nullptr || slot.cut || now - slot.since < REQUEST_SECONDS)
                continue;
            slot.cut = true;
            if (!same_peer(slot.fd, slot.peer))
                continue;
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &slot.peer.sin_addr, ip, sizeof ip);
            log_debug("basekit.http", 0,
                      "HTTP server: closing the connection of <%s>: its request took more than "
                      "%.0f s",
                      ip, REQUEST_SECONDS);
            shutdown(slot.fd, SHUT_RDWR);
        }
    }
}

void panic_to_log(void *, const char *file, unsigned int line, const char *reason)
{
    log_panic(0, "HTTP server failed at %s:%u: %s", file ? file : "?", line,
              reason ? reason : "no reason given");
}

MHD_Result admit_peer(void *cls, const struct sockaddr *addr, socklen_t)
{
    HttpServer *server = static_cast<HttpServer *>(cls);
    if (server->admit == nullptr)
        return MHD_YES;
    if (addr == nullptr || addr->sa_family != AF_INET)
        return MHD_NO;
    char text[INET_ADDRSTRLEN];
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
        return MHD_NO;
    Octstr *ip = octstr_create(text);
    bool ok = server->admit(ip, server->data);
    octstr_destroy(ip);
    return ok ? MHD_YES : MHD_NO;
}

MHD_Result answer(void *cls, struct MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *upload_size, void **state)
{
    HttpServer *server = static_cast<HttpServer *>(cls);
    // The first call for a request only announces its headers; a body is
    // not expected and is ignored.
    if (*state == nullptr) {
        *state = server;
        return MHD_YES;
    }
    if (*upload_size > 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const char *content_type = "text/plain; charset=utf-8";
    Octstr *body = nullptr;
    int status = server->handler(method, url, &content_type, &body, server->data);
    if (body == nullptr)
        body = octstr_create("");
    struct MHD_Response *response = MHD_create_response_from_buffer(
        (size_t)octstr_len(body), (void *)octstr_get_cstr(body), MHD_RESPMEM_MUST_COPY);
    octstr_destroy(body);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_Result ret = MHD_queue_response(connection, (unsigned)status, response);
    MHD_destroy_response(response);
    return ret;
}

void take_spare(HttpServer *server)
{
    if (server->spare_fd < 0)
        server->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts the next client and hands it to the daemon; false when nothing
// was waiting, or, with *err set, when the accept failed.
bool accept_one(HttpServer *server, int *err)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    int fd = accept4(server->listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    *err = 0;
    if (fd < 0) {
        int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED && e != EINTR && e != EPROTO)
            *err = e;
        return false;
    }
    // The daemon closes the socket itself when it refuses it (a limit, the
    // admit function).
    MHD_add_connection(server->daemon, fd, reinterpret_cast<struct sockaddr *>(&addr), len);
    return true;
}

// Stops what of `server` runs, closes its sockets and frees it.
void http_server_stop_threads(HttpServer *server)
{
    server->stopping.store(true);
    for (long thread : {server->acceptor, server->watchdog}) {
        if (thread != -1) {
            gwthread_wakeup(thread);
            gwthread_join(thread);
        }
    }
    close(server->listen_fd);
    if (server->spare_fd >= 0)
        close(server->spare_fd);
    if (server->daemon != nullptr)
        MHD_stop_daemon(server->daemon);
    server->~HttpServer();
    gw_free(server);
}

// The accept thread of a server.
void http_accept(void *arg)
{
    HttpServer *server = static_cast<HttpServer *>(arg);
    bool failing = false;
    long failures = 0;
    double failing_since = 0;
    double pause = FIRST_PAUSE_SECONDS;
    while (!server->stopping.load()) {
        if (gwthread_pollfd(server->listen_fd, POLLIN, 1.0) <= 0)
            continue;
        int err = 0;
        bool accepted = accept_one(server, &err);
        if ((err == EMFILE || err == ENFILE) && server->spare_fd >= 0) {
            // The spare's place takes this client.
            close(server->spare_fd);
            server->spare_fd = -1;
            accepted = accept_one(server, &err);
        }
        if (err == 0) {
            if (accepted && failing) {
                log_info(0, "HTTP server: accepting again: %ld accepts failed in %.1f s", failures,
                         gw_monotonic_seconds() - failing_since);
                failing = false;
            }
            take_spare(server);
            continue;
        }
        if (!failing) {
            failing = true;
            failures = 0;
            failing_since = gw_monotonic_seconds();
            pause = FIRST_PAUSE_SECONDS;
            log_error(err, "HTTP server: accept failed: accepts paused, tried again up to once "
                           "a second until one works");
        }
        failures++;
        gwthread_sleep(pause);
        pause = pause * 2 < LONGEST_PAUSE_SECONDS ? pause * 2 : LONGEST_PAUSE_SECONDS;
        take_spare(server);
    }
}

} // namespace

void http_init(void) { MHD_set_panic_func(panic_to_log, nullptr); }

void http_shutdown(void) { gw_assert(running.load() == 0); }

HttpServer *http_server_start(const Octstr *interface, int port, HttpHandler handler,
                              HttpAdmit admit, void *data)
{
    gw_assert(handler != nullptr);
    struct in_addr address;
    if (inet_pton(AF_INET, octstr_get_cstr(interface), &address) != 1) {
        log_error(0, "HTTP server: `%s' is not an IPv4 address", octstr_get_cstr(interface));
        return nullptr;
    }
    int listen_fd = make_server_socket(port, octstr_get_cstr(interface));
    if (listen_fd < 0 || socket_set_blocking(listen_fd, 0) != 0) {
        log_error(0, "HTTP server: could not listen on %s:%d", octstr_get_cstr(interface), port);
        if (listen_fd >= 0)
            close(listen_fd);
        return nullptr;
    }
    HttpServer *server = new (gw_malloc(sizeof(HttpServer))) HttpServer();
    server->handler = handler;
    server->admit = admit;
    server->data = data;
    for (Tracked &slot : server->open)
        slot.connection = nullptr;
    server->stopping.store(false);
    server->listen_fd = listen_fd;
    server->spare_fd = -1;
    take_spare(server);
    server->watchdog = -1;
    server->acceptor = -1;
    server->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET |
            MHD_USE_ERROR_LOG,
        0, admit_peer, server, answer, server, MHD_OPTION_EXTERNAL_LOGGER, library_log, nullptr,
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        PER_IP_CONNECTION_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS,
        MHD_OPTION_NOTIFY_CONNECTION, notify_connection, server, MHD_OPTION_NOTIFY_COMPLETED,
        request_completed, server, MHD_OPTION_END);
    if (server->daemon != nullptr)
        server->watchdog = gwthread_create(http_watchdog, server);
    if (server->watchdog != -1)
        server->acceptor = gwthread_create(http_accept, server);
    if (server->acceptor == -1) {
        log_error(0, "HTTP server: could not start serving %s:%d", octstr_get_cstr(interface),
                  port);
        http_server_stop_threads(server);
        return nullptr;
    }
    running++;
    return server;
}

void http_server_stop(HttpServer *server)
{
    if (server == nullptr)
        return;
    http_server_stop_threads(server);
    running--;
}
