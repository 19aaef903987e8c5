// Relay throughput over TLS against the plain relay, and what a TLS
// front-end costs at connect time, through the real tablegate executable
// (save-mt off, so that no message is logged).
//
// Certificates: a throw-away authority and EC P-256 keys made with the
// `openssl` command in the scratch directory (a server certificate for
// 127.0.0.1, a client certificate). The fake peers speak TLS through
// OpenSSL directly, with contexts made by basekit/tls, over blocking
// sockets, so that what is measured is the bridge and not the bench.
//
// Three bridges run side by side as child processes, each with its own
// database file (empty tables, the feeder idle) and its own fake core on
// 127.0.0.1, which serves every connection it gets (the feeder's and each
// relay's) in a thread of its own:
//   (P) plain: no TLS key set;
//   (T) TLS on both links: textgate-port-ssl and corehub-port-ssl, with
//       ssl-trusted-ca-file set (so front-ends present a certificate, and
//       the core's is verified for 127.0.0.1) and ssl-client-certkey-file
//       (the fake core asks for the bridge's certificate);
//   (F) TLS on the front-end port only (the core link plain); it takes
//       part in the connect measurements only.
//
// Throughput: one front-end per bridge, connected once, writes sms frames
// with 200-byte bodies as fast as the connection takes them (64 KiB at a
// time), the core counts them and checks each body arrives unchanged;
// messages per second from the first write to the last arrival. After one
// unrecorded round of each, rounds run (P), (T), the TLS forwarder and
// the plain forwarder, in the reverse order every other round, and print
// per round the ratio (T)/(P) and the bridges' CPU time per message, with
// the median of the per-round ratios at the end. The forwarders are the
// ceilings: two threads of this process per front-end copying between a
// front-end socket and a core socket (a fake core of their own each, plain
// and TLS), no parsing; the TLS one decrypts what it reads and encrypts it
// again for the other side (each session under a lock of its own, since
// both threads use both sessions).
//
// Connects: --connects times, each of (P), (F) and (T) in turn, a
// front-end connects, (with TLS) completes its handshake, sends one sms
// and waits for the ack that the core answers it with, which the bridge
// relays back; then it closes. The time from connect() to the ack (and,
// with TLS, to the end of the front-end's handshake), p50 and p99. A
// bridge admits at most one front-end a second, so each bridge is
// connected to no sooner than 1.1 s after its previous connect. Beside
// them, in the same turns, the same exchange with the forwarders' fake
// cores directly (plain and TLS, no bridge): the peers' own share. The bridges' CPU time
// (utime + stime of /proc/<pid>/stat) over the whole series, per connect;
// (T) less (P) is what the two handshakes of a TLS front-end cost the
// bridge (its server handshake with the front-end, its client handshake
// with the core), (F) less (P) the front-end's alone. Their ceiling is
// OpenSSL's own: the CPU time the direct TLS core's thread spends in each
// server handshake (the same certificates, a client certificate asked for).
//
// Nothing is asserted. Flags: --messages=N per round, default 200000
// [TLS_BENCH_MESSAGES]; --rounds=N, default 5; --connects=N per bridge,
// default 200; --body-size=N, default 200; --verbosity=N the bridges' -v,
// default 1; --ciphersuites=LIST the TLS 1.3 suites the front-ends offer
// and the fake cores choose from, first preferred (default OpenSSL's, which
// give TLS_AES_256_GCM_SHA384); --keep keeps the scratch directory
// ($TMPDIR, else /tmp).
// TABLEGATE_BIN names the directory of the executable when it is not next
// to this one; OPENSSL the openssl command (default "openssl").
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "basekit/tls.h"
#include "bench/bridge_bench_support.h"

namespace {

struct Options {
    long messages, connects, body_size;
    int rounds, verbosity;
    bool keep;
};

// ---- Certificates ---------------------------------------------------------------

struct Certs {
    std::string ca, server_cert, server_key, client_certkey;
};

void run_openssl(const std::string &dir, const std::string &args)
{
    const char *exe = std::getenv("OPENSSL") ? std::getenv("OPENSSL") : "openssl";
    std::string cmd = "cd '" + dir + "' && '" + exe + "' " + args + " >>openssl.log 2>&1";
    if (std::system(cmd.c_str()) != 0)
        bench::die("openssl " + args + " failed; see " + dir + "/openssl.log");
}

// An authority, a server certificate for 127.0.0.1 and a client
// certificate (with its key in one file), EC P-256, in `dir`.
Certs make_certs(const std::string &dir)
{
    std::ofstream(dir + "/ext.cnf") << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n\n"
                                       "[ca_ext]\nbasicConstraints = critical, CA:TRUE\n"
                                       "keyUsage = critical, keyCertSign, cRLSign\n"
                                       "subjectKeyIdentifier = hash\n\n"
                                       "[server_ext]\nbasicConstraints = critical, CA:FALSE\n"
                                       "keyUsage = critical, digitalSignature\n"
                                       "extendedKeyUsage = serverAuth\n"
                                       "subjectAltName = IP:127.0.0.1, DNS:localhost\n\n"
                                       "[client_ext]\nbasicConstraints = critical, CA:FALSE\n"
                                       "keyUsage = critical, digitalSignature\n"
                                       "extendedKeyUsage = clientAuth\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run_openssl(dir, "req -x509 -new " + key +
                         " -keyout ca.key -out ca.pem -subj '/CN=bench CA' -days 30 -sha256 "
                         "-config ext.cnf -extensions ca_ext");
    int serial = 4096;
    for (const char *name : {"server", "client"}) {
        std::string n = name;
        std::string cn = n == "server" ? "127.0.0.1" : "bench front-end";
        run_openssl(dir, "req -new " + key + " -keyout " + n + ".key -out " + n +
                             ".csr -subj '/CN=" + cn + "' -config ext.cnf");
        run_openssl(dir, "x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
                             std::to_string(++serial) + " -days 30 -sha256 -extfile ext.cnf " +
                             "-extensions " + n + "_ext -out " + n + ".pem");
    }
    std::ofstream(dir + "/client-certkey.pem")
        << read_file(dir + "/client.pem") << read_file(dir + "/client.key");
    return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/client-certkey.pem"};
}

// The bench's contexts: its front-ends' (a client presenting the client
// certificate, trusting the authority) and its cores' (a server with the
// server certificate, asking for a client certificate).
struct Contexts {
    TlsContext *client = nullptr, *server = nullptr;
};

Contexts make_contexts(const Certs &c)
{
    Octstr *ca = octstr_create(c.ca.c_str());
    Octstr *certkey = octstr_create(c.client_certkey.c_str());
    Octstr *cert = octstr_create(c.server_cert.c_str());
    Octstr *key = octstr_create(c.server_key.c_str());
    Octstr *reason = nullptr;
    Contexts x;
    x.client = tls_client_context_create(ca, certkey, &reason);
    if (x.client == nullptr)
        bench::die("client context: " + bench::octstr_to_string(reason));
    x.server = tls_server_context_create(cert, key, ca, &reason);
    if (x.server == nullptr)
        bench::die("server context: " + bench::octstr_to_string(reason));
    for (Octstr *os : {ca, certkey, cert, key})
        octstr_destroy(os);
    return x;
}

// --ciphersuites: the TLS 1.3 suites the bench's peers allow, in their
// order of preference (its fake cores prefer their own order); empty:
// OpenSSL's defaults.
std::string ciphersuites;

// Restricts a new session of the bench's peers to --ciphersuites.
void choose_ciphers(SSL *ssl)
{
    if (ssl == nullptr || ciphersuites.empty())
        return;
    if (SSL_set_ciphersuites(ssl, ciphersuites.c_str()) != 1)
        bench::die("--ciphersuites=" + ciphersuites + ": OpenSSL takes none of them");
    if (SSL_is_server(ssl))
        SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// A handshaken session over the blocking socket `fd` in the role of `ctx`
// (a client checks the name 127.0.0.1); dies naming `what` on failure.
SSL *handshake(TlsContext *ctx, int fd, const char *what)
{
    Octstr *reason = nullptr;
    Octstr *host = tls_context_is_server(ctx) ? nullptr : octstr_create("127.0.0.1");
    SSL *ssl = tls_new_session(ctx, fd, host, &reason);
    choose_ciphers(ssl);
    octstr_destroy(host);
    if (ssl == nullptr)
        bench::die(std::string(what) + ": " + bench::octstr_to_string(reason));
    int ret = SSL_do_handshake(ssl);
    if (ret != 1)
        bench::die(std::string(what) + ": TLS handshake failed: " +
                   bench::octstr_to_string(tls_session_failure(ssl, ret)));
    return ssl;
}

// ---- A peer's end of a connection, plain or TLS ------------------------------------

struct Peer {
    int fd = -1;
    SSL *ssl = nullptr;

    bool write_all(const char *p, size_t len)
    {
        if (ssl == nullptr)
            return bench::send_all(fd, p, len);
        while (len > 0) {
            int chunk = static_cast<int>(std::min<size_t>(len, 1 << 20));
            int n = SSL_write(ssl, p, chunk);
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    // Some bytes, 0 at end of file, -1 on an error or the socket's receive
    // time-out.
    long read_some(char *buf, size_t cap)
    {
        if (ssl == nullptr) {
            for (;;) {
                ssize_t n = recv(fd, buf, cap, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                return n;
            }
        }
        int n = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(cap, INT_MAX)));
        if (n > 0)
            return n;
        int e = SSL_get_error(ssl, n);
        ERR_clear_error();
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    void close_it()
    {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

void set_receive_timeout(int fd, double seconds)
{
    timeval tv{static_cast<time_t>(seconds),
               static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Whole frames from a Peer through a large buffer, as bench::FrameReader
// reads them from a socket. A body stays valid until the next call.
class PeerReader {
public:
    explicit PeerReader(Peer *peer) : peer_(peer) {}

    // The next body; false on end of file, an error or the time-out.
    bool next(std::string_view *body)
    {
        for (;;) {
            int got = frames_.take(body);
            if (got != 0)
                return got > 0;
            long n = peer_->read_some(frames_.room(), frames_.room_size());
            if (n <= 0)
                return false;
            frames_.filled(static_cast<size_t>(n));
        }
    }

private:
    Peer *peer_;
    bench::FrameBuffer frames_;
};

// The calling thread's CPU time in seconds.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- The fake core ----------------------------------------------------------------

// Takes every connection on its listener in a thread of its own (the
// feeder's, the relays', the forwarders', the direct front-ends'): with
// `server_ctx` it handshakes first. It counts the sms that arrive and
// checks their bodies against `expected`; while `answer` is set it answers
// each sms with its ack instead.
class FakeCore {
public:
    FakeCore(TlsContext *server_ctx, const std::string &expected)
        : ctx_(server_ctx), expected_(expected)
    {
        lfd_ = bench::listen_loopback(&port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    int port() const { return port_; }

    std::atomic<long> arrived{0}, altered{0}, failed_handshakes{0};
    // The serving threads' CPU time in completed server handshakes, and
    // their count: what OpenSSL itself takes for one.
    std::atomic<double> handshake_cpu{0};
    std::atomic<long> handshakes{0};
    std::atomic<double> last_arrival{0};
    std::atomic<bool> answer{false};

    // Waits until `count` sms have arrived since the counters were reset,
    // or nothing has arrived for 30 s.
    void await(long count)
    {
        long seen = arrived.load();
        double quiet_since = bench::now_seconds();
        while (seen < count) {
            usleep(500);
            long now = arrived.load();
            if (now != seen) {
                seen = now;
                quiet_since = bench::now_seconds();
            } else if (bench::now_seconds() - quiet_since > 30.0) {
                break;
            }
        }
    }

    void reset()
    {
        arrived = 0;
        altered = 0;
        last_arrival = 0;
    }

    // After every peer has closed (the bridges stopped).
    void stop()
    {
        stopping_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (std::thread &t : servers_)
            t.join();
        close(lfd_);
    }

private:
    void accept_loop()
    {
        while (!stopping_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            bench::set_nodelay(fd);
            std::lock_guard<std::mutex> lock(mu_);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        set_receive_timeout(fd, 3600.0);
        Peer peer;
        peer.fd = fd;
        if (ctx_ != nullptr) {
            Octstr *reason = nullptr;
            double c0 = thread_cpu_seconds();
            peer.ssl = tls_new_session(ctx_, fd, nullptr, &reason);
            choose_ciphers(peer.ssl);
            int ret = peer.ssl ? SSL_do_handshake(peer.ssl) : 0;
            if (ret == 1) {
                handshake_cpu.fetch_add(thread_cpu_seconds() - c0);
                handshakes++;
            }
            if (ret != 1) {
                failed_handshakes++;
                octstr_destroy(reason);
                if (peer.ssl != nullptr)
                    octstr_destroy(tls_session_failure(peer.ssl, ret));
                peer.close_it();
                return;
            }
        }
        PeerReader in(&peer);
        std::string_view body;
        while (in.next(&body)) {
            if (bench::body_kind(body) != bench::kind_sms)
                continue;
            if (answer.load()) {
                std::string ack = frame(bench::ack_for(body));
                if (!peer.write_all(ack.data(), ack.size()))
                    break;
                continue;
            }
            if (body != expected_)
                altered++;
            last_arrival.store(bench::now_seconds());
            arrived++;
        }
        peer.close_it();
    }

    TlsContext *ctx_;
    std::string expected_;
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> servers_;
};

// ---- The forwarders -------------------------------------------------------------

// One end of a forwarder: a socket and, over TLS, its session, which the
// two pump threads take turns at under the lock.
struct FwdEnd {
    int fd = -1;
    SSL *ssl = nullptr;
    std::mutex mu;
};

void wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    poll(&p, 1, 100);
}

// Writes all of `len` bytes to `to` (non-blocking, TLS or not).
bool fwd_write(FwdEnd &to, const char *p, size_t len)
{
    while (len > 0) {
        if (to.ssl == nullptr) {
            ssize_t n = send(to.fd, p, len, MSG_NOSIGNAL);
            if (n > 0) {
                p += n;
                len -= static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                wait_for(to.fd, POLLOUT);
            } else {
                return false;
            }
            continue;
        }
        int e;
        {
            std::lock_guard<std::mutex> lock(to.mu);
            int n = SSL_write(to.ssl, p, static_cast<int>(std::min<size_t>(len, INT_MAX)));
            if (n > 0) {
                p += n;
                len -= static_cast<size_t>(n);
                continue;
            }
            e = SSL_get_error(to.ssl, n);
            ERR_clear_error();
        }
        if (e == SSL_ERROR_WANT_WRITE)
            wait_for(to.fd, POLLOUT);
        else if (e == SSL_ERROR_WANT_READ)
            wait_for(to.fd, POLLIN);
        else
            return false;
    }
    return true;
}

// Copies from `from` to `to` until end of file or an error, then closes
// `to` for writing.
void fwd_pump(FwdEnd &from, FwdEnd &to)
{
    std::vector<char> buf(65536);
    for (;;) {
        long n;
        int e = 0;
        if (from.ssl == nullptr) {
            n = recv(from.fd, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                wait_for(from.fd, POLLIN);
                continue;
            }
        } else {
            std::lock_guard<std::mutex> lock(from.mu);
            n = SSL_read(from.ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                e = SSL_get_error(from.ssl, static_cast<int>(n));
                ERR_clear_error();
            }
        }
        if (n > 0) {
            if (!fwd_write(to, buf.data(), static_cast<size_t>(n)))
                break;
            continue;
        }
        if (e == SSL_ERROR_WANT_READ)
            wait_for(from.fd, POLLIN);
        else if (e == SSL_ERROR_WANT_WRITE)
            wait_for(from.fd, POLLOUT);
        else
            break;
    }
    if (to.ssl != nullptr) {
        std::lock_guard<std::mutex> lock(to.mu);
        SSL_shutdown(to.ssl);
    }
    shutdown(to.fd, SHUT_WR);
}

// A forwarder between one front-end and the core at `core_port`, plain or
// (with contexts) TLS on both sides.
class Forwarder {
public:
    Forwarder(int core_port, TlsContext *server_ctx, TlsContext *client_ctx)
        : core_port_(core_port), server_ctx_(server_ctx), client_ctx_(client_ctx)
    {
        lfd_ = bench::listen_loopback(&port_);
    }

    int port() const { return port_; }

    // Takes the front-end waiting on port() (handshaking when TLS),
    // connects to the core (the same) and starts copying both ways. Runs
    // while the front-end handshakes in another thread.
    void start()
    {
        fe_.fd = bench::accept_within(lfd_, 5.0, "the forwarder's front-end");
        core_.fd = bench::connect_loopback(core_port_, 5.0);
        if (server_ctx_ != nullptr) {
            fe_.ssl = handshake(server_ctx_, fe_.fd, "the forwarder's front-end");
            core_.ssl = handshake(client_ctx_, core_.fd, "the forwarder's core connection");
        }
        for (int fd : {fe_.fd, core_.fd})
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        up_ = std::thread([this] { fwd_pump(fe_, core_); });
        down_ = std::thread([this] { fwd_pump(core_, fe_); });
    }

    // After the front-end has closed.
    void stop()
    {
        up_.join();
        down_.join();
        for (FwdEnd *end : {&fe_, &core_}) {
            if (end->ssl != nullptr)
                SSL_free(end->ssl);
            close(end->fd);
        }
        close(lfd_);
    }

private:
    int core_port_, port_ = 0, lfd_ = -1;
    TlsContext *server_ctx_, *client_ctx_;
    FwdEnd fe_, core_;
    std::thread up_, down_;
};

// ---- The bridges ------------------------------------------------------------------

struct Setup {
    const char *label, *title;
    bool tls_frontend, tls_core;
    std::string db, log;
    std::unique_ptr<FakeCore> core;
    std::unique_ptr<bench::Bridge> bridge;
    pid_t pid = 0;
    int frontend_port = 0;
    Peer stream; // the front-end of the throughput rounds
    std::vector<double> rates;
    std::vector<double> connect_us, handshake_us; // the connects' samples
    double last_connect = 0;
    long bad_answers = 0;
    double cpu_before = 0, cpu_after = 0;
};

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::stringstream rest(text.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    // Fields after the command: state is the 3rd of the line, utime the
    // 14th and stime the 15th.
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void start(Setup &s, const Options &o, const std::string &exe, const std::string &dir,
           const Certs &certs, const Contexts &ctx, const std::string &body)
{
    s.db = dir + "/tls-" + s.label + ".db";
    {
        sqlite3 *h = bench::open_db(s.db);
        bench::create_tables(h, {"sent", "outbox"});
        sqlite3_close(h);
    }
    s.core = std::make_unique<FakeCore>(s.tls_core ? ctx.server : nullptr, body);
    bench::BridgeSettings bs;
    bs.core_port = s.core->port();
    bs.frontend_port = bench::free_port();
    bs.database = s.db;
    bs.save_mt = false;
    s.frontend_port = bs.frontend_port;
    std::string conf = bench::write_conf(dir + "/tablegate-" + s.label + ".conf", bs);
    std::string keys;
    if (s.tls_frontend || s.tls_core)
        keys += "ssl-trusted-ca-file = " + certs.ca + "\n";
    if (s.tls_frontend)
        keys += "textgate-port-ssl = true\nssl-server-cert-file = " + certs.server_cert +
                "\nssl-server-key-file = " + certs.server_key + "\n";
    if (s.tls_core)
        keys += "corehub-port-ssl = true\nssl-client-certkey-file = " + certs.client_certkey + "\n";
    bench::add_tablegate_keys(conf, keys);
    s.log = dir + "/tablegate-" + s.label + ".log";
    s.bridge = std::make_unique<bench::Bridge>(exe, conf, dir, s.log, o.verbosity);
    s.pid = bench::running_bridge;
    bench::started_bridges.push_back(s.pid);
}

// Connects a front-end to `port` (handshaking with `client_ctx` when not
// null); dies when it cannot.
Peer connect_frontend(int port, TlsContext *client_ctx, double seconds)
{
    Peer p;
    p.fd = bench::connect_loopback(port, seconds);
    set_receive_timeout(p.fd, 30.0);
    if (client_ctx != nullptr)
        p.ssl = handshake(client_ctx, p.fd, "a front-end");
    return p;
}

struct Traffic {
    std::string body, framed, block;
    long per_block;
};

// Writes `count` frames through `fe` while `core` counts them; messages
// per second from the first write to the last arrival, and how many
// arrived and were altered.
struct Round {
    double rate;
    long arrived, altered;
};

Round pipelined(Peer &fe, FakeCore &core, const Traffic &t, long count)
{
    core.reset();
    double t0 = bench::now_seconds();
    for (long sent = 0; sent < count;) {
        long n = std::min(t.per_block, count - sent);
        if (!fe.write_all(t.block.data(), static_cast<size_t>(n) * t.framed.size()))
            break;
        sent += n;
    }
    core.await(count);
    double last = core.last_arrival.load();
    long arrived = core.arrived.load();
    return {arrived > 0 && last > t0 ? arrived / (last - t0) : 0, arrived, core.altered.load()};
}

void print_round(const char *name, int round, const Round &r, long count)
{
    std::printf("  %-24s round %d: %10.0f msg/s  (%ld of %ld arrived%s)\n", name, round, r.rate,
                r.arrived, count,
                r.altered ? (", " + std::to_string(r.altered) + " altered").c_str() : "");
}

// One connect: a front-end connects to `port`, handshakes with `client_ctx`
// (when not null), sends one sms and waits for its ack. Microseconds from
// connect() to the ack and to the end of the handshake; false when the
// exchange failed (the sample is then left out).
bool one_connect(int port, TlsContext *client_ctx, const Traffic &t, const std::string &ack,
                 double *to_answer, double *to_handshake)
{
    double t0 = bench::now_seconds();
    int fd = connect_to_loopback(port);
    if (fd < 0)
        return false;
    bench::set_nodelay(fd);
    set_receive_timeout(fd, 10.0);
    Peer p;
    p.fd = fd;
    *to_handshake = 0;
    if (client_ctx != nullptr) {
        Octstr *host = octstr_create("127.0.0.1");
        p.ssl = tls_new_session(client_ctx, fd, host, nullptr);
        choose_ciphers(p.ssl);
        octstr_destroy(host);
        if (p.ssl == nullptr || SSL_do_handshake(p.ssl) != 1) {
            ERR_clear_error();
            p.close_it();
            return false;
        }
        *to_handshake = (bench::now_seconds() - t0) * 1e6;
    }
    bool ok = p.write_all(t.framed.data(), t.framed.size());
    std::string_view body;
    PeerReader in(&p);
    bool got = false;
    while (ok && in.next(&body)) {
        if (bench::body_kind(body) == bench::kind_ack) {
            got = body == ack;
            break;
        }
    }
    *to_answer = (bench::now_seconds() - t0) * 1e6;
    p.close_it();
    return got;
}

double ratio(double x, double y) { return y > 0 ? x / y : 0; }

void print_samples(const char *name, const std::vector<double> &answer,
                   const std::vector<double> &hs, long wanted)
{
    std::printf("  %-28s connect to answer p50 %8.0f us  p99 %8.0f us", name,
                bench::percentile(answer, 50), bench::percentile(answer, 99));
    if (!hs.empty())
        std::printf("; to handshake done p50 %6.0f us  p99 %6.0f us", bench::percentile(hs, 50),
                    bench::percentile(hs, 99));
    std::printf("  (%zu of %ld)\n", answer.size(), wanted);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // A line at a time, so that the bridges' process ids can be read while
    // it runs (for perf or strace).
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    o.messages = bench::flag_long(argc, argv, "messages", "TLS_BENCH_MESSAGES", 200000);
    o.rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", nullptr, 5));
    o.connects = bench::flag_long(argc, argv, "connects", nullptr, 200);
    o.body_size = bench::flag_long(argc, argv, "body-size", nullptr, 200);
    o.verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    o.keep = bench::flag_set(argc, argv, "keep");
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--ciphersuites=", 15) == 0)
            ciphersuites = argv[i] + 15;
    if (o.messages < 1 || o.rounds < 1 || o.connects < 0)
        bench::die("messages and rounds must be at least 1, connects at least 0");

    basekit_init();
    log_set_output_level(GW_WARNING);
    std::atexit(bench::kill_started_bridges);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("tls-bench");
    Certs certs = make_certs(dir);
    Contexts ctx = make_contexts(certs);

    Msg *msg = bench::make_sms_of_size(o.body_size);
    Traffic t;
    t.body = bench::octstr_to_string(msg_pack(msg));
    msg_destroy(msg);
    t.framed = frame(t.body);
    t.per_block = std::max<long>(1, 65536 / static_cast<long>(t.framed.size()));
    for (long i = 0; i < t.per_block; i++)
        t.block += t.framed;
    std::string ack = bench::ack_for(t.body);

    std::printf("tls_bench: sms bodies of %zu bytes, %ld messages per round, %d rounds, %ld "
                "connects per bridge; %s\nbridge %s -v %d\nscratch directory %s\n",
                t.body.size(), o.messages, o.rounds, o.connects, OpenSSL_version(OPENSSL_VERSION),
                exe.c_str(), o.verbosity, dir.c_str());

    Setup p, tt, f;
    p.label = "p";
    p.title = "(P) plain";
    p.tls_frontend = p.tls_core = false;
    tt.label = "t";
    tt.title = "(T) TLS on both links";
    tt.tls_frontend = tt.tls_core = true;
    f.label = "f";
    f.title = "(F) TLS on the front-end port";
    f.tls_frontend = true;
    f.tls_core = false;
    for (Setup *s : {&p, &tt, &f}) {
        start(*s, o, exe, dir, certs, ctx, t.body);
        std::printf("%s: bridge pid %d, log %s\n", s->title, s->pid, s->log.c_str());
    }
    for (Setup *s : {&p, &tt}) {
        s->stream =
            connect_frontend(s->frontend_port, s->tls_frontend ? ctx.client : nullptr, 10.0);
        s->last_connect = bench::now_seconds();
    }
    std::printf("(T)'s front-end speaks %s %s\n", SSL_get_version(tt.stream.ssl),
                SSL_CIPHER_get_name(SSL_get_current_cipher(tt.stream.ssl)));

    // The forwarders, each to a fake core of its own (plain and TLS), which
    // the direct connects use as well.
    FakeCore plain_core(nullptr, t.body), tls_core(ctx.server, t.body);
    Forwarder plain_fwd(plain_core.port(), nullptr, nullptr);
    Forwarder tls_fwd(tls_core.port(), ctx.server, ctx.client);
    Peer plain_fe, tls_fe;
    {
        std::thread a([&] { plain_fwd.start(); });
        plain_fe = connect_frontend(plain_fwd.port(), nullptr, 5.0);
        a.join();
        std::thread b([&] { tls_fwd.start(); });
        tls_fe = connect_frontend(tls_fwd.port(), ctx.client, 5.0);
        b.join();
    }

    std::printf(
        "\nthroughput, front-end -> core, pipelined; one unrecorded round each, then "
        "(P), (T), TLS forwarder, plain forwarder in turn, the reverse order every other round\n");
    long warm = std::max<long>(1, o.messages / 10);
    pipelined(p.stream, *p.core, t, warm);
    pipelined(tt.stream, *tt.core, t, warm);
    pipelined(tls_fe, tls_core, t, warm);
    pipelined(plain_fe, plain_core, t, warm);
    std::vector<double> tls_ratio, tls_fwd_rate, plain_fwd_rate, tls_ceiling, plain_ceiling;
    std::vector<double> p_cpu, t_cpu; // the bridges' CPU microseconds per message
    for (int r = 1; r <= o.rounds; r++) {
        // The four paths of a round, in the reverse order every other round.
        Round rp{}, rt{}, rtf{}, rpf{};
        double cp = 0, ct = 0;
        auto relay = [&](Setup &s, Round *out, double *cpu) {
            double c0 = cpu_seconds(s.pid);
            *out = pipelined(s.stream, *s.core, t, o.messages);
            *cpu = (cpu_seconds(s.pid) - c0) / static_cast<double>(o.messages) * 1e6;
        };
        if (r % 2 == 1) {
            relay(p, &rp, &cp);
            relay(tt, &rt, &ct);
            rtf = pipelined(tls_fe, tls_core, t, o.messages);
            rpf = pipelined(plain_fe, plain_core, t, o.messages);
        } else {
            rpf = pipelined(plain_fe, plain_core, t, o.messages);
            rtf = pipelined(tls_fe, tls_core, t, o.messages);
            relay(tt, &rt, &ct);
            relay(p, &rp, &cp);
        }
        print_round("(P) plain relay", r, rp, o.messages);
        print_round("(T) TLS relay", r, rt, o.messages);
        print_round("TLS forwarder", r, rtf, o.messages);
        print_round("plain forwarder", r, rpf, o.messages);
        p.rates.push_back(rp.rate);
        tt.rates.push_back(rt.rate);
        tls_fwd_rate.push_back(rtf.rate);
        plain_fwd_rate.push_back(rpf.rate);
        p_cpu.push_back(cp);
        t_cpu.push_back(ct);
        tls_ratio.push_back(ratio(rt.rate, rp.rate));
        tls_ceiling.push_back(ratio(rt.rate, rtf.rate));
        plain_ceiling.push_back(ratio(rp.rate, rpf.rate));
        std::printf("    round %d (%s): (T)/(P) %.3f; (T)/TLS forwarder %.3f; (P)/plain "
                    "forwarder %.3f; TLS forwarder/plain forwarder %.3f; bridge CPU per "
                    "message (P) %.2f us, (T) %.2f us\n",
                    r, r % 2 == 1 ? "relays first" : "forwarders first", tls_ratio.back(),
                    tls_ceiling.back(), plain_ceiling.back(), ratio(rtf.rate, rpf.rate), cp, ct);
    }
    plain_fe.close_it();
    tls_fe.close_it();
    plain_fwd.stop();
    tls_fwd.stop();

    std::printf("\nconnects: a front-end connects, sends one sms and waits for its ack, "
                "then closes; (P), (F), (T) and the direct ones in turn\n");
    std::vector<Setup *> bridges = {&p, &f, &tt};
    plain_core.answer = true;
    tls_core.answer = true;
    tls_core.handshake_cpu = 0;
    tls_core.handshakes = 0;
    for (Setup *s : bridges) {
        s->core->answer = true;
        s->cpu_before = cpu_seconds(s->pid);
    }
    std::vector<double> direct_plain, direct_tls, direct_tls_hs;
    double series_start = bench::now_seconds();
    for (long i = 0; i < o.connects; i++) {
        for (Setup *s : bridges) {
            double wait = s->last_connect + 1.1 - bench::now_seconds();
            if (wait > 0)
                usleep(static_cast<useconds_t>(wait * 1e6));
            s->last_connect = bench::now_seconds();
            double answer = 0, hs = 0;
            if (one_connect(s->frontend_port, s->tls_frontend ? ctx.client : nullptr, t, ack,
                            &answer, &hs)) {
                s->connect_us.push_back(answer);
                if (s->tls_frontend)
                    s->handshake_us.push_back(hs);
            } else {
                s->bad_answers++;
            }
        }
        double answer = 0, hs = 0;
        if (one_connect(plain_core.port(), nullptr, t, ack, &answer, &hs))
            direct_plain.push_back(answer);
        if (one_connect(tls_core.port(), ctx.client, t, ack, &answer, &hs)) {
            direct_tls.push_back(answer);
            direct_tls_hs.push_back(hs);
        }
    }
    // Let the last relays end before the CPU times are read.
    usleep(500000);
    double series = bench::now_seconds() - series_start;
    for (Setup *s : bridges)
        s->cpu_after = cpu_seconds(s->pid);
    for (Setup *s : bridges) {
        print_samples(s->title, s->connect_us, s->handshake_us, o.connects);
        if (s->bad_answers > 0)
            std::printf("    %ld connects failed or were answered wrongly\n", s->bad_answers);
    }
    print_samples("direct to the plain core", direct_plain, {}, o.connects);
    print_samples("direct to the TLS core", direct_tls, direct_tls_hs, o.connects);
    long n = std::max<long>(1, o.connects);
    auto per = [&](const Setup &s) { return (s.cpu_after - s.cpu_before) / n * 1e3; };
    std::printf("  bridge CPU over the %.0f s series (utime + stime, %ld Hz ticks), per connect: "
                "(P) %.2f ms, (F) %.2f ms, (T) %.2f ms\n",
                series, sysconf(_SC_CLK_TCK), per(p), per(f), per(tt));
    long bare_n = std::max<long>(1, tls_core.handshakes.load());
    double bare_hs = tls_core.handshake_cpu.load() / static_cast<double>(bare_n) * 1e3;
    std::printf("  OpenSSL's own server handshake, with the same certificates and a client "
                "certificate asked for (the direct TLS core's thread CPU): %.2f ms each (%ld)\n",
                bare_hs, tls_core.handshakes.load());

    std::printf("\nstopping the bridges\n");
    for (Setup *s : {&p, &tt, &f}) {
        s->stream.close_it();
        int status = s->bridge->stop();
        std::erase(bench::started_bridges, s->pid);
        s->core->stop();
        std::printf("  %s: exit status %d; TLS handshakes the fake core refused: %ld\n", s->label,
                    status, s->core->failed_handshakes.load());
    }

    plain_core.stop();
    tls_core.stop();

    double mp = bench::median(p.rates), mt = bench::median(tt.rates);
    std::printf("\nsummary (medians over %d rounds)\n", o.rounds);
    std::printf("  throughput (P) plain relay %10.0f msg/s; plain forwarder %10.0f msg/s\n", mp,
                bench::median(plain_fwd_rate));
    std::printf("  throughput (T) TLS relay   %10.0f msg/s; TLS forwarder   %10.0f msg/s\n", mt,
                bench::median(tls_fwd_rate));
    std::printf("  (T)/(P) %.3f (median of the per-round ratios %.3f); (T)/TLS forwarder %.3f "
                "(per round %.3f); (P)/plain forwarder %.3f (per round %.3f)\n",
                ratio(mt, mp), bench::median(tls_ratio), ratio(mt, bench::median(tls_fwd_rate)),
                bench::median(tls_ceiling), ratio(mp, bench::median(plain_fwd_rate)),
                bench::median(plain_ceiling));
    std::printf("  bridge CPU per message (utime + stime over a round): (P) %.2f us, (T) %.2f us\n",
                bench::median(p_cpu), bench::median(t_cpu));
    std::printf("  connect to answer p50/p99: (P) %.0f/%.0f us, (F) %.0f/%.0f us, (T) %.0f/%.0f "
                "us; direct plain %.0f/%.0f us, direct TLS %.0f/%.0f us\n",
                bench::percentile(p.connect_us, 50), bench::percentile(p.connect_us, 99),
                bench::percentile(f.connect_us, 50), bench::percentile(f.connect_us, 99),
                bench::percentile(tt.connect_us, 50), bench::percentile(tt.connect_us, 99),
                bench::percentile(direct_plain, 50), bench::percentile(direct_plain, 99),
                bench::percentile(direct_tls, 50), bench::percentile(direct_tls, 99));
    std::printf("  bridge CPU per connect: (P) %.2f ms, (F) %.2f ms, (T) %.2f ms; (F)-(P) %.2f "
                "ms, (T)-(P) %.2f ms; a bare OpenSSL server handshake %.2f ms\n",
                per(p), per(f), per(tt), per(f) - per(p), per(tt) - per(p), bare_hs);

    tls_context_destroy(ctx.client);
    tls_context_destroy(ctx.server);
    if (o.keep)
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
