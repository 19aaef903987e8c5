// TLS contexts: the start-up checks of their files with the reasons they
// give, and real handshakes between a server and a client context over a
// socket pair (verified, and refused for a foreign CA, a wrong host name
// and a missing or foreign client certificate). The certificates are made
// by the openssl command in a scratch directory, once for the suite.
#include "basekit/tls.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit/octstr.h"
#include "tests/support/certs.h"
#include "tests/support/testutil.h"

namespace {

// The scratch directory holding the suite's certificates.
std::string dir;

bool sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string path(const std::string &name) { return dir + "/" + name; }

class TlsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = make_scratch_dir("tls");
        ASSERT_NE(dir, "");
        ASSERT_TRUE(make_test_ca(dir, "ca") && make_test_ca(dir, "otherca"));
        ASSERT_TRUE(make_test_leaf(dir, "server", "ca", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(make_test_leaf(dir, "client", "ca", "DNS:client"));
        ASSERT_TRUE(make_test_leaf(dir, "stranger", "otherca", "DNS:localhost"));
        ASSERT_TRUE(make_test_expired(dir, "expired", "ca"));
        std::ofstream(path("text.pem")) << "not a certificate\n";
        std::ofstream(path("empty.pem"));
        ASSERT_TRUE(sh("cp " + path("server.key") + " " + path("locked.key") + " && chmod 000 " +
                       path("locked.key")));
    }
    static void TearDownTestSuite() { sh("rm -rf " + dir); }

    BasekitScope scope;
};

// An Octstr for a path of the suite's directory, or null for "".
struct File : Os {
    explicit File(const std::string &name)
        : Os(name.empty() ? nullptr : octstr_create(path(name).c_str()))
    {
    }
};

struct StartCase {
    const char *name;
    bool server;
    const char *cert, *key, *ca; // "" for none; a client's key is its certkey file
    const char *reason;          // with @ for the directory; "" when the context is made
};

TEST_F(TlsTest, ContextsCheckTheirFilesAndSayWhatIsWrong)
{
    std::vector<StartCase> cases = {
        {"good server pair", true, "server.pem", "server.key", "", ""},
        {"good server pair with client CA", true, "server.pem", "server.key", "ca.pem", ""},
        {"good client with CA and certkey", false, "", "client.both", "ca.pem", ""},
        {"client with system store", false, "", "", "", ""},
        {"missing certificate", true, "nope.pem", "server.key", "",
         "cannot open @/nope.pem: No such file or directory"},
        {"missing key", true, "server.pem", "nope.key", "",
         "cannot open @/nope.key: No such file or directory"},
        {"certificate is a directory", true, ".", "server.key", "",
         "cannot read @/.: not a regular file"},
        {"certificate file holds text", true, "text.pem", "server.key", "",
         "@/text.pem holds no certificate in PEM form"},
        {"key file holds a certificate", true, "server.pem", "server.pem", "",
         "@/server.pem holds no unencrypted private key in PEM form"},
        {"key of another certificate", true, "server.pem", "client.key", "",
         "the key in @/client.key does not match the certificate in @/server.pem"},
        {"server CA file is not one", true, "server.pem", "server.key", "text.pem",
         "@/text.pem holds no CA certificate in PEM form"},
        {"client CA file is empty", false, "", "", "empty.pem",
         "@/empty.pem holds no CA certificate in PEM form"},
        {"client CA file missing", false, "", "", "nope.pem",
         "cannot open @/nope.pem: No such file or directory"},
        {"client certkey without key", false, "", "client.pem", "ca.pem",
         "@/client.pem holds no unencrypted private key in PEM form"},
    };
    // Permissions do not stop the super-user from reading.
    if (geteuid() != 0)
        cases.push_back({"unreadable key", true, "server.pem", "locked.key", "",
                         "cannot open @/locked.key: Permission denied"});
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = c.reason;
        for (size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, dir);
        File cert(c.cert), key(c.key), ca(c.ca);
        Octstr *reason = nullptr;
        TlsContext *ctx = c.server ? tls_server_context_create(cert, key, ca, &reason)
                                   : tls_client_context_create(ca, key, &reason);
        if (want.empty()) {
            ASSERT_NE(ctx, nullptr) << str(reason);
            EXPECT_EQ(reason, nullptr);
            EXPECT_EQ(tls_context_is_server(ctx), c.server ? 1 : 0);
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(str(reason), want);
        }
        octstr_destroy(reason);
        tls_context_destroy(ctx);
    }
}

// What one side of a handshake saw.
struct Side {
    bool ok = false;
    std::string reason, got;
};

// Runs the handshake of `ssl` and then, on success, sends `say` and reads
// as many bytes as `expect_len` from the peer.
Side run_side(SSL *ssl, const std::string &say, size_t expect_len, bool send_first)
{
    Side side;
    int ret = SSL_do_handshake(ssl);
    auto fail = [&](int r) {
        Octstr *why = tls_session_failure(ssl, r);
        side.reason = str(why);
        octstr_destroy(why);
    };
    if (ret != 1) {
        fail(ret);
        return side;
    }
    char buf[64];
    if (send_first && (ret = SSL_write(ssl, say.data(), (int)say.size())) <= 0) {
        fail(ret);
        // A TLS 1.3 server refuses a client after the client's handshake
        // is done; its alert may be on the way when the write meets the
        // socket the server has shut: the alert says why.
        if ((ret = SSL_read(ssl, buf, sizeof buf)) <= 0 && SSL_get_error(ssl, ret) == SSL_ERROR_SSL)
            fail(ret);
        return side;
    }
    while (side.got.size() < expect_len) {
        ret = SSL_read(ssl, buf, sizeof buf);
        if (ret <= 0) {
            fail(ret);
            return side;
        }
        side.got.append(buf, (size_t)ret);
    }
    if (!send_first && (ret = SSL_write(ssl, say.data(), (int)say.size())) <= 0) {
        fail(ret);
        return side;
    }
    side.ok = true;
    return side;
}

// The two sides of one exchange over a fresh socket pair, the client
// sending `ping` and the server answering `pong`, with what the client's
// verification said and whether the server saw a client certificate.
struct Exchange {
    Side server, client;
    long client_verdict = -1;
    int client_version = 0;
    bool server_saw_certificate = false;
};

Exchange exchange(TlsContext *server, TlsContext *client, const Octstr *host,
                  const std::string &ping, const std::string &pong)
{
    Exchange ex;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ex.client.reason = "no socket pair";
        return ex;
    }
    struct timeval limit = {5, 0};
    for (int fd : fds)
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Octstr *reason = nullptr;
    SSL *sssl = tls_new_session(server, fds[0], nullptr, &reason);
    SSL *cssl = sssl ? tls_new_session(client, fds[1], host, &reason) : nullptr;
    if (sssl && cssl) {
        std::thread peer([&] {
            ex.server = run_side(sssl, pong, ping.size(), false);
            shutdown(fds[0], SHUT_RDWR);
        });
        ex.client = run_side(cssl, ping, pong.size(), true);
        shutdown(fds[1], SHUT_RDWR);
        peer.join();
        ex.client_verdict = SSL_get_verify_result(cssl);
        ex.client_version = SSL_version(cssl);
        X509 *client_cert = SSL_get1_peer_certificate(sssl);
        ex.server_saw_certificate = client_cert != nullptr;
        X509_free(client_cert);
    } else {
        ex.client.reason = "no session: " + str(reason);
    }
    octstr_destroy(reason);
    SSL_free(sssl);
    SSL_free(cssl);
    close(fds[0]);
    close(fds[1]);
    return ex;
}

struct HandshakeCase {
    const char *name;
    const char *server;         // the server's certificate and key by name
    const char *server_ca;      // "" for no client certificate asked
    const char *client_ca;      // "" for the system store
    const char *client_certkey; // "" for none
    const char *host;           // "" for no name check
    bool ok;
    const char *server_reason, *client_reason; // parts of the reasons, "" for unchecked
};

TEST_F(TlsTest, HandshakesVerifyThePeers)
{
    const std::vector<HandshakeCase> cases = {
        {"verified by name", "server", "", "ca.pem", "", "localhost", true, "", ""},
        {"verified by address", "server", "", "ca.pem", "", "127.0.0.1", true, "", ""},
        {"mutual TLS", "server", "ca.pem", "ca.pem", "client.both", "localhost", true, "", ""},
        {"client trusts another CA", "server", "", "otherca.pem", "", "localhost", false, "",
         "certificate verification failed: unable to get local issuer certificate"},
        {"client trusts only the system store", "server", "", "", "", "localhost", false, "",
         "certificate verification failed: unable to get local issuer certificate"},
        {"wrong host name", "server", "", "ca.pem", "", "elsewhere.example", false, "",
         "certificate verification failed: hostname mismatch"},
        {"wrong address", "server", "", "ca.pem", "", "127.0.0.2", false, "",
         "certificate verification failed: IP address mismatch"},
        {"client presents no certificate", "server", "ca.pem", "ca.pem", "", "localhost", false,
         "peer did not return a certificate", "certificate required"},
        {"client certificate of another CA", "server", "ca.pem", "ca.pem", "stranger.both",
         "localhost", false,
         "certificate verification failed: unable to get local issuer certificate", ""},
        {"expired server certificate", "expired", "", "ca.pem", "", "localhost", false, "",
         "certificate verification failed: certificate has expired"},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        File cert(std::string(c.server) + ".pem"), key(std::string(c.server) + ".key"),
            sca(c.server_ca), cca(c.client_ca), certkey(c.client_certkey);
        Os host(octstr_create(c.host));
        Octstr *reason = nullptr;
        TlsContext *server = tls_server_context_create(cert, key, sca, &reason);
        ASSERT_NE(server, nullptr) << str(reason);
        TlsContext *client = tls_client_context_create(cca, certkey, &reason);
        ASSERT_NE(client, nullptr) << str(reason);

        Exchange ex = exchange(server, client, host, "ping", "pong");
        const Side &s = ex.server, &cl = ex.client;
        EXPECT_EQ(s.ok, c.ok) << s.reason;
        EXPECT_EQ(cl.ok, c.ok) << cl.reason;
        if (c.ok) {
            EXPECT_EQ(s.got, "ping");
            EXPECT_EQ(cl.got, "pong");
            EXPECT_EQ(ex.client_verdict, X509_V_OK);
            EXPECT_GE(ex.client_version, TLS1_2_VERSION);
            EXPECT_EQ(ex.server_saw_certificate, *c.client_certkey != '\0');
        }
        EXPECT_NE(s.reason.find(c.server_reason), std::string::npos) << s.reason;
        EXPECT_NE(cl.reason.find(c.client_reason), std::string::npos) << cl.reason;

        tls_context_destroy(client);
        tls_context_destroy(server);
    }
}

// Sessions of many threads at once share one server and one client
// context; each exchange carries its own bytes.
TEST_F(TlsTest, ThreadsShareAContext)
{
    File cert("server.pem"), key("server.key"), ca("ca.pem"), certkey("client.both");
    Os host(octstr_create("localhost"));
    Octstr *reason = nullptr;
    TlsContext *server = tls_server_context_create(cert, key, ca, &reason);
    ASSERT_NE(server, nullptr) << str(reason);
    TlsContext *client = tls_client_context_create(ca, certkey, &reason);
    ASSERT_NE(client, nullptr) << str(reason);
    constexpr int PAIRS = 8;
    std::vector<Exchange> results(PAIRS);
    std::vector<std::thread> threads;
    for (int i = 0; i < PAIRS; ++i)
        threads.emplace_back([&, i] {
            results[i] = exchange(server, client, host, "ping " + std::to_string(i),
                                  "pong " + std::to_string(i));
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < PAIRS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].server.ok && results[i].client.ok)
            << results[i].server.reason << " / " << results[i].client.reason;
        EXPECT_EQ(results[i].server.got, "ping " + std::to_string(i));
        EXPECT_EQ(results[i].client.got, "pong " + std::to_string(i));
        EXPECT_TRUE(results[i].server_saw_certificate);
    }
    tls_context_destroy(client);
    tls_context_destroy(server);
}

// A TLS 1.1 client is refused by every context: 1.2 is the least.
TEST_F(TlsTest, OlderThanTls12IsRefused)
{
    File cert("server.pem"), key("server.key");
    Octstr *reason = nullptr;
    TlsContext *server = tls_server_context_create(cert, key, nullptr, &reason);
    ASSERT_NE(server, nullptr) << str(reason);
    SSL_CTX *old = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(old, 0);
    SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SSL *sssl = tls_new_session(server, fds[0], nullptr, &reason);
    ASSERT_NE(sssl, nullptr) << str(reason);
    SSL *cssl = SSL_new(old);
    SSL_set_fd(cssl, fds[1]);
    Side s;
    std::thread peer([&] {
        s = run_side(sssl, "", 0, false);
        shutdown(fds[0], SHUT_RDWR);
    });
    int ret = SSL_connect(cssl);
    shutdown(fds[1], SHUT_RDWR);
    peer.join();
    EXPECT_NE(ret, 1);
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.reason.find("unsupported protocol"), std::string::npos) << s.reason;
    SSL_free(sssl);
    SSL_free(cssl);
    SSL_CTX_free(old);
    close(fds[0]);
    close(fds[1]);
    tls_context_destroy(server);
}

} // namespace
