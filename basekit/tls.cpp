// TLS contexts over OpenSSL 3: building the server and client contexts,
// checking their files with a reason for each fault, and starting
// sessions over connected sockets. A context is built by one thread and
// then only read; sessions and failure reasons belong to the thread that
// asks for them (OpenSSL's error queue is per thread). OpenSSL allocates
// its own records; the module's record comes from the memory module.
#include "basekit/tls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"

struct TlsContext {
    SSL_CTX *ctx;
    int server;
};

namespace {

// Refuses to ask for a pass phrase: keys must be stored unencrypted.
int no_passphrase(char *, int, int, void *) { return 0; }

// Hands `text` to the caller, or drops it when the caller wants no reason.
void give_reason(Octstr **reason, Octstr *text)
{
    if (reason)
        *reason = text;
    else
        octstr_destroy(text);
}

// OpenSSL's first error of this thread as text, "" with none; clears the queue.
Octstr *library_error()
{
    unsigned long e = ERR_get_error();
    Octstr *text = octstr_create("");
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        octstr_append_cstr(text, buf);
    }
    ERR_clear_error();
    return text;
}

// Opens `file` for reading; null with the reason (missing, unreadable).
BIO *open_file(const Octstr *file, Octstr **reason)
{
    const char *name = octstr_get_cstr(file);
    struct stat st {};
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        give_reason(reason, octstr_format("cannot read %s: not a regular file", name));
        return nullptr;
    }
    FILE *fp = std::fopen(name, "r");
    if (!fp) {
        int err = errno;
        give_reason(reason, octstr_format("cannot open %s: %s", name, std::strerror(err)));
        return nullptr;
    }
    BIO *bio = BIO_new_fp(fp, BIO_CLOSE);
    if (!bio) {
        std::fclose(fp);
        give_reason(reason, octstr_format("cannot read %s: out of memory", name));
    }
    return bio;
}

// The first certificate of the PEM file, or null with the reason.
X509 *read_certificate(const Octstr *file, const char *what, Octstr **reason)
{
    BIO *bio = open_file(file, reason);
    if (!bio)
        return nullptr;
    X509 *cert = PEM_read_bio_X509(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!cert)
        give_reason(reason,
                    octstr_format("%s holds no %s in PEM form", octstr_get_cstr(file), what));
    return cert;
}

// The first private key of the PEM file, or null with the reason.
EVP_PKEY *read_key(const Octstr *file, Octstr **reason)
{
    BIO *bio = open_file(file, reason);
    if (!bio)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!key)
        give_reason(reason, octstr_format("%s holds no unencrypted private key in PEM form",
                                          octstr_get_cstr(file)));
    return key;
}

// Loads the certificate chain of `cert_file` and the key of `key_file`
// into `ctx` after checking that they exist, parse and belong together.
bool use_pair(SSL_CTX *ctx, const Octstr *cert_file, const Octstr *key_file, Octstr **reason)
{
    X509 *cert = read_certificate(cert_file, "certificate", reason);
    if (!cert)
        return false;
    EVP_PKEY *key = read_key(key_file, reason);
    if (!key) {
        X509_free(cert);
        return false;
    }
    int match = X509_check_private_key(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (match != 1) {
        give_reason(reason, octstr_format("the key in %s does not match the certificate in %s",
                                          octstr_get_cstr(key_file), octstr_get_cstr(cert_file)));
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, octstr_get_cstr(cert_file)) != 1) {
        Octstr *lib = library_error();
        give_reason(reason, octstr_format("cannot use the certificate chain in %s: %S",
                                          octstr_get_cstr(cert_file), lib));
        octstr_destroy(lib);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, octstr_get_cstr(key_file), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        Octstr *lib = library_error();
        give_reason(reason,
                    octstr_format("cannot use the key in %s: %S", octstr_get_cstr(key_file), lib));
        octstr_destroy(lib);
        return false;
    }
    return true;
}

// Makes the certificates of `ca_file` the trust of `ctx`.
bool use_trusted_ca(SSL_CTX *ctx, const Octstr *ca_file, Octstr **reason)
{
    X509 *first = read_certificate(ca_file, "CA certificate", reason);
    if (!first)
        return false;
    X509_free(first);
    if (SSL_CTX_load_verify_locations(ctx, octstr_get_cstr(ca_file), nullptr) != 1) {
        Octstr *lib = library_error();
        give_reason(reason, octstr_format("cannot load the CA certificates in %s: %S",
                                          octstr_get_cstr(ca_file), lib));
        octstr_destroy(lib);
        return false;
    }
    return true;
}

// A context of the given method with the settings every context shares.
SSL_CTX *new_ctx(const SSL_METHOD *method, Octstr **reason)
{
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx) {
        Octstr *lib = library_error();
        give_reason(reason, octstr_format("cannot make a TLS context: %S", lib));
        octstr_destroy(lib);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without renegotiation (TLS 1.2's only way to make a write wait for
    // a read once the handshake is done) a session's writes need only a
    // writable socket.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

// ---- The socket BIO -----------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// socket the peer has closed. Sessions use this one instead: the same
// non-blocking reads and writes on the descriptor (kept in the BIO's data,
// never closed by it), but its writes go through send(2) with MSG_NOSIGNAL,
// so that a closed peer is an EPIPE error and never a signal.

int socket_of(BIO *bio) { return (int)(intptr_t)BIO_get_data(bio); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO *bio, const char *data, int len)
{
    BIO_clear_retry_flags(bio);
    ssize_t n = send(socket_of(bio), data, (size_t)len, MSG_NOSIGNAL);
    if (n < 0 && retryable(errno))
        BIO_set_retry_write(bio);
    return (int)n;
}

int bio_read(BIO *bio, char *buf, int len)
{
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(socket_of(bio), buf, (size_t)len, MSG_NOSIGNAL);
    if (n < 0 && retryable(errno))
        BIO_set_retry_read(bio);
    else if (n == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF); // what tells an unclean close apart
    return (int)n;
}

int bio_puts(BIO *bio, const char *text) { return bio_write(bio, text, (int)std::strlen(text)); }

long bio_ctrl(BIO *bio, int cmd, long, void *ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
        if (ptr)
            *static_cast<int *>(ptr) = socket_of(bio);
        return socket_of(bio);
    default:
        return 0;
    }
}

// The method, made once for the process (C++ guards the initialisation).
const BIO_METHOD *socket_method()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tablegate socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// A BIO of socket_method over `fd`, or null.
BIO *new_socket_bio(int fd)
{
    const BIO_METHOD *method = socket_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio) {
        BIO_set_data(bio, (void *)(intptr_t)fd);
        BIO_set_init(bio, 1);
    }
    return bio;
}

TlsContext *wrap(SSL_CTX *ctx, int server)
{
    TlsContext *tls = gw_new(TlsContext);
    tls->ctx = ctx;
    tls->server = server;
    return tls;
}

} // namespace

TlsContext *tls_server_context_create(const Octstr *cert_file, const Octstr *key_file,
                                      const Octstr *ca_file, Octstr **reason)
{
    gw_assert(cert_file != NULL);
    gw_assert(key_file != NULL);
    SSL_CTX *ctx = new_ctx(TLS_server_method(), reason);
    if (!ctx)
        return nullptr;
    if (!use_pair(ctx, cert_file, key_file, reason)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (ca_file) {
        if (!use_trusted_ca(ctx, ca_file, reason)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(octstr_get_cstr(ca_file));
        ERR_clear_error();
        if (names)
            SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    // No session is ever resumed: no tickets (TLS 1.3 sends them after
    // the handshake, where a peer that never reads them and closes has its
    // kernel reset the connection, losing what the server had not read yet).
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return wrap(ctx, 1);
}

TlsContext *tls_client_context_create(const Octstr *ca_file, const Octstr *certkey_file,
                                      Octstr **reason)
{
    SSL_CTX *ctx = new_ctx(TLS_client_method(), reason);
    if (!ctx)
        return nullptr;
    bool ok;
    if (ca_file) {
        ok = use_trusted_ca(ctx, ca_file, reason);
    } else {
        ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (!ok) {
            Octstr *lib = library_error();
            give_reason(reason, octstr_format("cannot load the system's CA store: %S", lib));
            octstr_destroy(lib);
        }
    }
    if (ok && certkey_file)
        ok = use_pair(ctx, certkey_file, certkey_file, reason);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return wrap(ctx, 0);
}

void tls_context_destroy(TlsContext *ctx)
{
    if (!ctx)
        return;
    SSL_CTX_free(ctx->ctx);
    gw_free(ctx);
}

int tls_context_is_server(const TlsContext *ctx)
{
    gw_assert(ctx != NULL);
    return ctx->server;
}

SSL *tls_new_session(TlsContext *ctx, int fd, const Octstr *host_to_verify, Octstr **reason)
{
    gw_assert(ctx != NULL);
    gw_assert(fd >= 0);
    SSL *ssl = SSL_new(ctx->ctx);
    BIO *bio = ssl ? new_socket_bio(fd) : nullptr;
    if (!bio) {
        Octstr *lib = library_error();
        give_reason(reason, octstr_format("cannot start a TLS session: %S", lib));
        octstr_destroy(lib);
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);
    // Nothing is read from the socket beyond the record being read, so
    // that what the session holds undecrypted is never a whole record.
    SSL_set_read_ahead(ssl, 0);
    if (ctx->server) {
        SSL_set_accept_state(ssl);
        return ssl;
    }
    SSL_set_connect_state(ssl);
    if (host_to_verify && octstr_len(host_to_verify) > 0) {
        const char *host = octstr_get_cstr(host_to_verify);
        ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host);
        bool ok;
        if (ip) {
            ASN1_OCTET_STRING_free(ip);
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
        } else {
            ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
        }
        ERR_clear_error();
        if (!ok) {
            give_reason(reason, octstr_format("cannot verify the host name %s", host));
            SSL_free(ssl);
            return nullptr;
        }
    }
    return ssl;
}

Octstr *tls_session_failure(SSL *ssl, int ret)
{
    gw_assert(ssl != NULL);
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        ERR_clear_error();
        return octstr_format("certificate verification failed: %s",
                             X509_verify_cert_error_string(verdict));
    }
    int kind = SSL_get_error(ssl, ret);
    Octstr *lib = library_error();
    if (octstr_len(lib) > 0)
        return lib;
    octstr_destroy(lib);
    switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
        return octstr_create("the peer closed the TLS session");
    case SSL_ERROR_SYSCALL:
        return errno != 0 ? octstr_format("socket error: %s", std::strerror(errno))
                          : octstr_create("the peer closed the connection");
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return octstr_create("the TLS session would block");
    default:
        return octstr_format("TLS error kind %d", kind);
    }
}
