// HTTP server: a small front for libmicrohttpd that serves GET requests on
// one address and port from the library's own polling thread. The program
// answers through a handler; a peer address the admit function refuses is
// closed before any request is read.
//
// Threads: http_server_start and http_server_stop are called by one thread
// (main); the handler and the admit function run on the server's polling
// thread, which is not a gwthread, and must neither block nor take locks
// that the message path holds for long.
#ifndef BASEKIT_HTTP_H
#define BASEKIT_HTTP_H

struct Octstr;
struct HttpServer;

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
