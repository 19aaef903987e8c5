// HTTP server: a small front for libmicrohttpd that serves GET requests on
// one address and port from the library's own polling thread. The program
// answers through a handler; a peer address the admit function refuses is
// closed before any request is read.
//
// Bounds: at most HTTP_SERVER_MAX_CONNECTIONS connections at once and
// HTTP_SERVER_MAX_PER_ADDRESS from one address (more are closed at once);
// a connection idle for 5 s is closed, and so is one whose request has not
// been answered HTTP_SERVER_REQUEST_SECONDS after the connection opened (or
// the previous request on it ended), however slowly it keeps sending.
//
// Threads: http_server_start and http_server_stop are called by one thread
// (main); the handler and the admit function run on the server's polling
// thread, which is not a gwthread, and must neither block nor take locks
// that the message path holds for long. Each server has two threads of its
// own: "basekit/http:http_accept" accepts on the listening socket (pausing
// while accepts fail, and keeping a spare descriptor so that a client can
// still be taken at the descriptor limit), "basekit/http:http_watchdog"
// enforces the request time.
#ifndef BASEKIT_HTTP_H
#define BASEKIT_HTTP_H

struct Octstr;
struct HttpServer;

// The bounds of every server (see above); a program keeps the descriptors
// for HTTP_SERVER_MAX_CONNECTIONS free if its server is to answer at its
// descriptor limit.
constexpr unsigned HTTP_SERVER_MAX_CONNECTIONS = 64;
constexpr unsigned HTTP_SERVER_MAX_PER_ADDRESS = 32;
constexpr double HTTP_SERVER_REQUEST_SECONDS = 5.0;

// Answers one request: fills `content_type` (an immutable C string) and
// `body` (new, handed to the server) and returns the status code.
using HttpHandler = int (*)(const char *method, const char *path, const char **content_type,
                            Octstr **body, void *data);
// True when the peer at `ip` may talk to the server.
using HttpAdmit = bool (*)(const Octstr *ip, void *data);

// Routes libmicrohttpd's own fatal errors to the log; called by the library
// lifecycle.
void http_init(void);
// Checks that no server is left running.
void http_shutdown(void);

// Listens on `interface` (an IPv4 address) and `port` and serves until
// stopped; null (after an error line) when the port cannot be opened.
HttpServer *http_server_start(const Octstr *interface, int port, HttpHandler handler,
                              HttpAdmit admit, void *data);
// Closes the port and every open request, joins the polling thread and
// frees the server. Null does nothing.
void http_server_stop(HttpServer *server);

#endif
