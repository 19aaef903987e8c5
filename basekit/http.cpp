// HTTP server on libmicrohttpd: one daemon per server, with its internal
// polling thread; requests are answered in full from the handler, so that
// no request holds state between calls of the access callback.
#include "basekit/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

struct HttpServer {
    MHD_Daemon *daemon;
    HttpHandler handler;
    HttpAdmit admit;
    void *data;
};

namespace {

// Servers started and not yet stopped.
std::atomic<int> running{0};

// Connections one server keeps open at most, and how long an idle one may
// stay: a scraper needs one; a stuck client must not hold the others off.
constexpr unsigned CONNECTION_LIMIT = 16;
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 5;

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

} // namespace

void http_init(void) { MHD_set_panic_func(panic_to_log, nullptr); }

void http_shutdown(void) { gw_assert(running.load() == 0); }

HttpServer *http_server_start(const Octstr *interface, int port, HttpHandler handler,
                              HttpAdmit admit, void *data)
{
    gw_assert(handler != nullptr);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, octstr_get_cstr(interface), &addr.sin_addr) != 1) {
        log_error(0, "HTTP server: `%s' is not an IPv4 address", octstr_get_cstr(interface));
        return nullptr;
    }
    HttpServer *server = gw_new(HttpServer);
    server->handler = handler;
    server->admit = admit;
    server->data = data;
    server->daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG,
                         (uint16_t)port, admit_peer, server, answer, server, MHD_OPTION_SOCK_ADDR,
                         &addr, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
                         MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS, MHD_OPTION_END);
    if (server->daemon == nullptr) {
        log_error(0, "HTTP server: could not listen on %s:%d", octstr_get_cstr(interface), port);
        gw_free(server);
        return nullptr;
    }
    running++;
    return server;
}

void http_server_stop(HttpServer *server)
{
    if (server == nullptr)
        return;
    MHD_stop_daemon(server->daemon);
    gw_free(server);
    running--;
}
