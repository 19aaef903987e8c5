// TLS contexts: the certificates, keys and trust of one side of a TLS
// link, built with OpenSSL and checked when they are made.
//
// A TlsContext is an opaque record made by tls_server_context_create or
// tls_client_context_create and released by tls_context_destroy. Its maker
// owns it. Once made it is only read: any number of threads may start
// sessions from one context at once (tls_new_session), as OpenSSL allows
// for a built context; it must outlive every session made from it, and
// only its destruction must not race with them.
//
// Every context speaks TLS 1.2 or later with the library's default
// ciphers and options, renegotiation refused (SSL_OP_NO_RENEGOTIATION):
// once a session's handshake is done its writes never wait for a read, so
// a writer may wait for the socket's writability alone. A server context
// presents its certificate; given a trusted-CA file it asks every client
// for a certificate and refuses one that does not chain to that file
// (mutual TLS), and issues no session tickets: sessions are not resumed,
// and nothing follows the handshake unasked. A client context verifies
// the server's certificate against its trusted-CA file, or the system's
// store when it has none, and may present a certificate of its own.
//
// Making a context never panics on a bad file: it returns null and hands
// the caller one line saying what is wrong with which file, so that the
// caller can name the setting that gave the file.
#ifndef BASEKIT_TLS_H
#define BASEKIT_TLS_H

#include "basekit/octstr.h"

struct TlsContext;
// OpenSSL's session record; the connection layer drives it.
typedef struct ssl_st SSL;

// New server context presenting the certificate (or chain, leaf first)
// in `cert_file` with the private key in `key_file`; with a non-null
// `ca_file` clients must present a certificate that chains to one of its
// certificates. Returns null and sets *reason to a new Octstr (the
// caller's) naming the file and the fault: a file missing or unreadable,
// no certificate or no key in it, a key that is not the certificate's,
// a trusted-CA file without a certificate. `reason` may be null.
TlsContext *tls_server_context_create(const Octstr *cert_file, const Octstr *key_file,
                                      const Octstr *ca_file, Octstr **reason);

// New client context verifying servers against `ca_file`, or against the
// system's default store when it is null; with a non-null `certkey_file`
// it presents the certificate and private key that file holds together.
// Failures as for the server context.
TlsContext *tls_client_context_create(const Octstr *ca_file, const Octstr *certkey_file,
                                      Octstr **reason);

// Releases the context; null is accepted. Sessions made from it must be
// freed first.
void tls_context_destroy(TlsContext *ctx);

// 1 for a server context, 0 for a client context.
int tls_context_is_server(const TlsContext *ctx);

// New session over the connected socket `fd` (which stays the caller's),
// in the server or the client role by the context. A client session sends
// `host_to_verify` as the server name and requires the server's
// certificate to be issued for it (a host name or an IP address); null
// skips the name check, the chain is verified all the same. The session
// is set up but not handshaken: the caller runs SSL_do_handshake (blocking
// or not, as the socket is) and frees it with SSL_free. The session reads
// no further ahead than the record it reads, and writes with send(2) and
// MSG_NOSIGNAL: a peer that has gone is an EPIPE failure, never SIGPIPE. Returns null and
// sets *reason on failure. Panics: ctx == NULL, fd < 0.
SSL *tls_new_session(TlsContext *ctx, int fd, const Octstr *host_to_verify, Octstr **reason);

// The reason a handshake or other session call that returned `ret` failed,
// as one line (a new Octstr): the certificate verification's verdict when
// it failed, else OpenSSL's errors of the calling thread, else the
// session's error kind. Clears the calling thread's OpenSSL error queue.
Octstr *tls_session_failure(SSL *ssl, int ret);

#endif
